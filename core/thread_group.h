// The one way the programs and the module start threads that the system
// may refuse: with pthread_create, which reports a refusal as an error
// number where std::thread would throw. Whoever starts them does the work
// itself, or with fewer threads, when a thread is refused, so a refusal
// changes the speed and never the result.
#pragma once

#include <cstddef>
#include <new>
#include <pthread.h>
#include <utility>

#include "threads.h"

// A fixed group of threads: at most max_threads, in a fixed table; all are
// joined before the group goes.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Starts up to `count` threads running work(k), k = 0, 1, ...; fewer if
    // the system refuses some. Returns how many run.
    template <typename Work>
    std::size_t start(std::size_t count, Work& work)
    {
        const auto run = [](void* arg) -> void* {
            const auto* task = static_cast<const Task*>(arg);
            (*static_cast<Work*>(task->work))(task->index);
            return nullptr;
        };
        for (std::size_t k = 0; k < count && count_ < max_threads; ++k) {
            tasks_[count_] = Task{&work, k};
            if (pthread_create(&ids_[count_], nullptr, run, &tasks_[count_]) != 0)
                break;  // fewer threads change the speed, never the figures
            ++count_;
        }
        return count_;
    }

    void join()
    {
        for (std::size_t k = 0; k < count_; ++k)
            pthread_join(ids_[k], nullptr);
        count_ = 0;
    }

private:
    struct Task {
        void* work;
        std::size_t index;
    };
    pthread_t ids_[max_threads] = {};
    Task tasks_[max_threads] = {};
    std::size_t count_ = 0;
};

// Starts one thread that runs `work()` and is never joined: it owns
// whatever the work holds and ends by itself. False, with the work not
// started and destroyed here, when the thread or its memory cannot be had.
template <typename Work>
bool start_detached(Work work)
{
    auto* task = new (std::nothrow) Work(std::move(work));
    if (task == nullptr)
        return false;
    const auto run = [](void* arg) -> void* {
        auto* owned = static_cast<Work*>(arg);
        (*owned)();
        delete owned;
        return nullptr;
    };
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete task;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const int refused = pthread_create(&id, &attributes, run, task);
    pthread_attr_destroy(&attributes);
    if (refused != 0) {
        delete task;
        return false;
    }
    return true;
}
