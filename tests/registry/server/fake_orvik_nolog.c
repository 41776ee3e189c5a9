/* A library at the component manager's place that lacks its logger. */
__attribute__((visibility("default"))) int fake_orvik_marker(void) { return 1; }
