// tests/integration/main_broken.cpp: a release that is signed like any other but crashes as
// soon as it starts, as a wrong build or a fault in its start-up would; the update tests
// publish it as 6.1 to show that the running version does not install it.
#include <cstdlib>

int main() { std::abort(); }
