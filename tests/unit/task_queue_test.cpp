// TaskQueue: order, the bound of 51, destruction and re-posting.
#include "engine/TaskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Oblinor::TaskQueue;
using namespace std::chrono_literals;

namespace {

// Blocks the worker inside a task until released.
struct Gate {
    // A promise can be set only once, so one Gate serves a single task; a second run would throw
    // from set_value.
    std::promise<void> entered;
    std::promise<void> release;
    // Built from release, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_future<void> released{release.get_future().share()};
    TaskQueue::Task task() {
        // The lambda holds a pointer to the Gate, so the Gate has to outlive the queue. The tests
        // declare it before the queue for that reason.
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

}  // namespace

TEST(TaskQueue, RunsTasksInPostingOrderOnOneWorkerThread) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    {
        TaskQueue queue;
        for (int i = 0; i < 3; ++i) {
            queue.Async([&, i] {
                // fetch_add returns the count before the addition, so anything but 0 means another
                // task is between its fetch_add and fetch_sub.
                if (running.fetch_add(1) != 0) overlapped = true;
                // The pause widens the window in which a second worker would be caught
                // overlapping.
                std::this_thread::sleep_for(2ms);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                    threads.push_back(std::this_thread::get_id());
                }
                running.fetch_sub(1);
                if (i == 2) done.set_value();
            });
        }
        // Waiting inside the block keeps the queue alive until its third task has signalled. The
        // limit of 5 seconds turns a hang into a failure.
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
}

TEST(TaskQueue, KeepsFiftyOnePendingAndDropsTheNext) {
    Gate gate;
    std::atomic<int> ran{0};
    std::promise<void> lastRan;
    {
        TaskQueue queue;
        queue.Async(gate.task());
        // From here the worker is held inside the gate task, so none of the 52 posts below can
        // start before the release.
        gate.entered.get_future().wait();
        for (int i = 0; i < 52; ++i) {
            queue.Async([&, i] {
                ran.fetch_add(1);
                // Counting starts at 0, so i == 50 is the 51st pending task, the last to be
                // accepted, and i == 51 is the one to be dropped.
                if (i == 50) lastRan.set_value();
                if (i == 51) ADD_FAILURE() << "the 52nd pending task ran";
            });
        }
        gate.release.set_value();
        ASSERT_EQ(lastRan.get_future().wait_for(5s), std::future_status::ready);
        // A task posted after the backlog drained is accepted again.
        std::promise<void> later;
        queue.Async([&] { later.set_value(); });
        EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
    }
    // Neither the gate task nor the later one adds to ran, so 51 counts the backlog alone.
    EXPECT_EQ(ran.load(), 51);
}

TEST(TaskQueue, DestructionWaitsForTheRunningTaskAndDiscardsTheRest) {
    Gate gate;
    std::atomic<bool> runningFinished{false};
    std::atomic<int> queuedRan{0};
    auto queue = std::make_unique<TaskQueue>();
    queue->Async([&] {
        gate.entered.set_value();
        gate.released.wait();
        // The pause after the release leaves the flag false for a while; a destructor that did not
        // wait would let the join below finish before it is set.
        std::this_thread::sleep_for(20ms);
        runningFinished = true;
    });
    gate.entered.get_future().wait();
    for (int i = 0; i < 5; ++i) queue->Async([&] { queuedRan.fetch_add(1); });

    // Destruction waits for the running task, which itself waits for the release. Resetting on
    // this thread would therefore never reach the release below.
    std::thread destroyer([&] { queue.reset(); });
    // Gives the destroyer time to enter the destructor first, so the five queued tasks are still
    // pending when it does.
    std::this_thread::sleep_for(10ms);
    gate.release.set_value();
    destroyer.join();
    EXPECT_TRUE(runningFinished);
    // The worker may take one more task if it was past its stop check; no more.
    EXPECT_LE(queuedRan.load(), 1);
}

TEST(TaskQueue, IdleQueueIsDestroyedPromptly) {
    const auto start = std::chrono::steady_clock::now();
    { TaskQueue queue; }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(TaskQueue, TaskMayPostToItsOwnQueue) {
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    Gate gate;
    TaskQueue queue;
    // Hold the worker so that both tasks below are queued before the first runs.
    queue.Async(gate.task());
    gate.entered.get_future().wait();
    queue.Async([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(1);
        }
        // Task 2 is already queued at this point, so the new task goes behind it and the order
        // becomes 1, 2, 3.
        queue.Async([&] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(3);
            done.set_value();
        });
    });
    queue.Async([&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(2);
    });
    gate.release.set_value();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // The last task signals while it still holds the mutex, so this lock also waits for that task
    // to let go of it.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}
