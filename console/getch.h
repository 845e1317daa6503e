// The console key read: one blocking call that returns once a key is pressed at the console.
#pragma once

namespace console {

// Waits for one key press at the console itself, never at standard input, so whatever
// standard input holds does not end the wait. Keys typed before the call are dropped, the
// key is not echoed, and whatever arrives with it until the console is quiet for 50 ms
// goes with it: a key that sends several bytes counts as one, and a paste is used up
// whole. Returns the key's first byte, or -1 at once when the program has no console.
int getch();

}  // namespace console
