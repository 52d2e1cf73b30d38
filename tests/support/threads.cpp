/*
 * Starts a pthread that is detached from its creation and hands it a heap copy of the function;
 * runDetached calls that copy and then deletes it.
 */
#include "threads.h"

#include <pthread.h>

#include <new>

namespace kt {

namespace {

void *runDetached(void *arg)
{
    auto *fn = static_cast<std::function<void()> *>(arg);
    (*fn)();
    delete fn;
    return nullptr;
}

} // namespace

bool startDetached(std::function<void()> fn)
{
    // The thread owns arg only once pthread_create succeeds; on any failure before that, arg is
    // deleted here.
    auto *arg = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!arg)
        return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete arg;
        return false;
    }
    pthread_t thread;
    int r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (r == 0)
        r = pthread_create(&thread, &attr, runDetached, arg);
    pthread_attr_destroy(&attr);
    if (r != 0)
        delete arg;
    return r == 0;
}

} // namespace kt
