/*
 * Runs the worker's loop over a bounded queue: producers fill it under queueMutex, and the worker
 * takes one task out under that lock and runs it unlocked.
 */
#include "engine/TaskQueue.h"

#include <utility>

namespace Oblinor {

TaskQueue::TaskQueue() : worker(&TaskQueue::processTask, this) {}

TaskQueue::~TaskQueue() {
    if (!stopped.load()) {
        {
            // Written under the lock: if it were set between the worker's test in wait() and its
            // sleep, the notification would be missed and join() would hang.
            std::lock_guard<std::mutex> lock(queueMutex);
            stopped.store(true);
        }
        condition.notify_all();
        if (worker.joinable()) worker.join();
    }
}

void TaskQueue::Async(Task task) {
    std::lock_guard<std::mutex> lock(asyncMutex);
    addTask(task);
}

void TaskQueue::addTask(Task task) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (tasks.size() < kMaxPending) {
        tasks.push(std::move(task));
        condition.notify_one();
    }
}

void TaskQueue::processTask() {
    while (!stopped.load()) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            condition.wait(lock, [this] { return !tasks.empty() || stopped.load(); });
            if (stopped.load() && tasks.empty()) break;
            task = std::move(tasks.front());
            tasks.pop();
        }
        task();
    }
}

}  // namespace Oblinor
