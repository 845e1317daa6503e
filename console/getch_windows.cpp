#include "console/getch.h"

#include <conio.h>

int console::getch() { return _getch(); }
