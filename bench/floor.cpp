// The least a program of this project can cost: start, write one character through
// std::cout, end. bench/run --check weighs numflip and quotally against it, built and
// linked as they are, so that what the C and C++ libraries cost at start-up is left out.
#include <iostream>

int main() { std::cout << 'x'; }
