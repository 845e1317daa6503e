// numflip: reads a whole number, lists its decimal digits from the units digit up,
// each beside the place it takes in the reversed number, and prints the reversal.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

int main()
{
    std::int32_t n = 0;       // stays 0 when the input ends before anything but white space
    std::int32_t digits[10];  // 2147483647 has ten digits, so every positive n fits
    std::int32_t k = 0;
    // The reversal of a ten-digit n can pass 2147483647 (2147483647 gives 7463847412),
    // so it is held wide enough that no truncation below is ever out of range.
    std::int64_t r = 0;

    std::cout << "enter n"
              << "\n";
    // Flushed here rather than only by the read, so that a failed write keeps its own
    // reason even when the read then fails too.
    int write_error = std::cout.flush() ? 0 : errno;
    std::cin >> n;
    // The end of the input leaves n as it is, in silence; a failed read does the same, but
    // is no success. std::cin shares standard input's C stream, which tells the two apart.
    const int read_error = std::ferror(stdin) != 0 ? errno : 0;
    if (read_error != 0) std::cerr << "numflip: read error: " << std::strerror(read_error) << "\n";

    while (n > 0) {
        digits[k] = n % 10;
        n = n / 10;
        k = k + 1;
    }
    std::cout << "    " << n;

    std::int32_t p = k;
    for (std::int32_t i = 0; i < k; i = i + 1) {
        std::cout << "\n" << digits[i] << "\t" << p;
        // Powers of ten up to 10^9 and every partial sum here are exact in a double.
        r = static_cast<std::int64_t>((std::pow(10.0, p - 1) * digits[i]) + static_cast<double>(r));
        p = p - 1;
    }
    std::cout << "\n \n" << r;

    // The last bytes leave only at this flush, and it can fail (a full disk, a closed
    // descriptor); saying nothing then would report a lost result as success.
    if (!std::cout.flush() && write_error == 0) write_error = errno;
    if (write_error != 0) {
        std::cerr << "numflip: write error: " << std::strerror(write_error) << "\n";
    }
    return read_error != 0 || write_error != 0 ? 1 : 0;
}
