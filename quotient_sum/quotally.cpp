// quotally: reads a whole number n, adds up the integer quotients 1 / i for i = 1 ... n,
// prints the total, and waits for a key press at the console before it ends.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "console/getch.h"

int main()
{
    std::int32_t n = 0;  // stays 0 when the input ends before anything but white space
    std::int32_t sum = 0;

    std::cout << "enter n"
              << "\n";
    // Flushed here rather than only by the read, so that a failed write keeps its own
    // reason even when the read then fails too.
    int write_error = std::cout.flush() ? 0 : errno;
    std::cin >> n;
    // The end of the input leaves n as it is, in silence; a failed read does the same, but
    // is no success. std::cin shares standard input's C stream, which tells the two apart.
    const int read_error = std::ferror(stdin) != 0 ? errno : 0;
    if (read_error != 0) std::cerr << "quotally: read error: " << std::strerror(read_error) << "\n";

    // 1 / i never grows as i grows, so once a term is 0 every later one is too and the sum
    // is complete. Stopping there costs the same for every n and keeps i from ever passing 2.
    for (std::int32_t i = 1; i <= n; i = i + 1) {
        const std::int32_t term = 1 / i;
        if (term == 0) {
            break;
        }
        sum = sum + term;
    }
    // The wait begins, for whoever sees the sum, as it shows: the console is ready for the
    // key before then, so that a key pressed the moment it shows is the key.
    console::prepare_getch();
    std::cout << "sum of n terms= " << sum;

    // The result has to be on the console before the wait, and a lost one is no success.
    if (!std::cout.flush() && write_error == 0) write_error = errno;
    if (write_error != 0) {
        std::cerr << "quotally: write error: " << std::strerror(write_error) << "\n";
    }
    console::getch();
    return read_error != 0 || write_error != 0 ? 1 : 0;
}
