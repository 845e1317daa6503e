// quotally: reads a whole number n, adds up the integer quotients 1 / i for i = 1 ... n,
// prints the total, and waits for a key press at the console before it ends.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "console/getch.h"

int main()
{
    std::int32_t n = 0;  // stays 0 when the input ends before anything but white space
    std::int32_t sum = 0;

    std::cout << "enter n"
              << "\n";
    std::cin >> n;

    // 1 / i never grows as i grows, so once a term is 0 every later one is too and the sum
    // is complete. Stopping there costs the same for every n and keeps i from ever passing 2.
    for (std::int32_t i = 1; i <= n; i = i + 1) {
        const std::int32_t term = 1 / i;
        if (term == 0) {
            break;
        }
        sum = sum + term;
    }
    std::cout << "sum of n terms= " << sum;

    // The result has to be on the console before the wait, and a lost one is no success.
    const bool written = static_cast<bool>(std::cout.flush());
    if (!written) {
        const char* const reason = std::strerror(errno);
        std::cerr << "quotally: write error: " << reason << "\n";
    }
    console::getch();
    return written ? 0 : 1;
}
