/* A tiny plug-in for the loader's tests: one function and one datum. */
int zudynlib_test_answer(void) { return 42; }
int zudynlib_test_value = 7;
