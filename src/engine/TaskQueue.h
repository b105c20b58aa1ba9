// One worker thread that runs queued tasks one at a time, in posting order.
//
// At most 51 tasks wait at once; a task posted beyond that is dropped without
// a report, so posting never blocks on the worker. Destruction stops the
// worker (a running task finishes first) and discards what is still queued.
// A task may post to its own queue but must not destroy it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>

namespace Oblinor {

class TaskQueue {
public:
    using Task = std::function<void()>;
    static constexpr std::size_t kMaxPending = 51;

    // Starts the worker; throws std::system_error when the thread cannot start.
    TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;
    ~TaskQueue();

    // Serialises producers, then hands the task to addTask.
    void Async(Task task);
    void addTask(Task task);

private:
    void processTask();

    std::queue<Task> tasks;
    std::mutex asyncMutex;          // serialises callers of Async
    std::mutex queueMutex;          // guards tasks and the writes of stopped
    std::condition_variable condition;
    std::atomic<bool> stopped{false};
    std::thread worker;             // started last, once every member exists
};

}  // namespace Oblinor
