// Test support: threads that nobody joins.
#pragma once

#include <functional>

namespace kt {

// Runs fn on a thread of its own that nobody joins; false when none could
// be started. The thread is detached from its start: the thread library
// hands the record of a thread detached while it is already ending back for
// reuse while that end still works on it, and the next thread could be
// given the same record.
bool startDetached(std::function<void()> fn);

} // namespace kt
