// The program of a library's link check (CMakeLists.txt): it calls nothing;
// linking it with the whole archive of one library and only the libraries
// that library names fails when an object calls outside them.
int main() { return 0; }
