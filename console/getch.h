// The console key read: one blocking call that returns once a key is pressed at the console.
#pragma once

namespace console {

// Readies the console for getch(), before the text that asks for the key is written: keys
// typed until now are dropped, and from here on a key pressed at the console is kept for
// getch(), unechoed, however soon after this it comes. getch() does this itself when it was
// not done.
void prepare_getch();

// Waits for one key press at the console itself, never at standard input, so whatever
// standard input holds does not end the wait. The key is not echoed, and whatever arrives
// with it until the console is quiet for 50 ms goes with it: a key that sends several bytes
// counts as one, and a paste is used up whole. Returns the key's first byte, or -1 at once
// when the program has no console. Each call uses up the console's readying: a later one
// readies it again, as prepare_getch() does, and waits for another key.
int getch();

}  // namespace console
