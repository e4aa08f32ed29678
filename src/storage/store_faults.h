// Store faults: a test seam that makes the storing steps of a row fail on
// demand, so that what a failure in the middle of a statement leaves behind
// can be tested on an in-memory database, whose stores never fail by
// themselves. The steps are those that store something new: a new blob
// (CasStore::put), a new page id and the hand-over of a full tail page
// (RowChain::append). Without a hook installed on the calling thread each
// step costs one thread-local test.
#pragma once

#include <functional>
#include <optional>

#include "core/errors.h"
#include "core/result.h"

namespace qo::storage {

enum class StoreStep { BlobPut, PageAlloc, TailHandOver };

// Gives the error to fail the step with, or nothing to let it run.
using StoreFaultHook = std::function<std::optional<QoError>(StoreStep)>;

// Installs the hook for the calling thread (an empty one removes it).
void set_store_fault_hook(StoreFaultHook hook);

// The error the hook gives for the step, else success.
Status store_fault(StoreStep step);

}  // namespace qo::storage
