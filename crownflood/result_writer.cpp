// Defines one empty function that does nothing and returns nothing.
void forest_result_writer_placeholder() {}
