// The reading's threads: a fixed group started with pthread_create.
#pragma once

#include <cstddef>
#include <pthread.h>

#include "threads.h"

namespace reading {

// Threads started with pthread_create, which reports a refusal as an error
// number where std::thread would throw. At most max_threads, in a fixed
// table; all are joined before the group goes.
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

}  // namespace reading
