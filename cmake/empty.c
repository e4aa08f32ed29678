/* The shared library is made of the engine archives; this unit is its anchor. */
