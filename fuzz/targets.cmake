# The fuzz targets: each is fuzz/<name>.cc defining LLVMFuzzerTestOneInput,
# with its seed corpus in fuzz/corpus/<name>/, its saved crashers in
# fuzz/crashers/<name>/ and its dictionary in fuzz/dict/<name>.dict.
set(QO_FUZZ_TARGETS
  sql_parse
  sql_exec
  image_import
  image_sql
  manifest
  params_json
  import_sql
  record_decode
  index_decode)
