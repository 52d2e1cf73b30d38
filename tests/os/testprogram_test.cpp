// A test program with one test that is over at once: what
// testprogram_ends.sh runs again and again, to see that a test program ends
// as its tests did. Its watchdog thread is then still new as the program
// ends, and 32-bit Wine brings a process down with a segmentation fault where
// it ends while a thread of it is still being set up: a failure only the
// program's Linux parent sees (the exit status a Windows parent gets is 0),
// which CTest shows after every test of the program has passed.
#include <windows.h>

// mmsystem.h first: dsound.h takes its wave format from it.
#include <mmsystem.h>

#include <dsound.h>

#include <gtest/gtest.h>

// Imported as the library's sound tests import them: as these DLLs unload
// they write their caches, which makes a program's end long enough for that
// crash to show (1 run in 40 before the mend, next to none without them).
void *volatile gSoundImports[] = {reinterpret_cast<void *>(&DirectSoundCreate),
                                  reinterpret_cast<void *>(&timeGetTime)};

TEST(TestProgram, HasNothingToDo) {}
