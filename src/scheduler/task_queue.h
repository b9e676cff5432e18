// scheduler/task_queue.h: tasks run one after another, in the order they were posted, on a
// thread of their own, so that whoever posts them never waits for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace scheduler {

// A queue of tasks and the thread that runs them. Thread-safe: post() from any thread.
class TaskQueue {
 public:
  TaskQueue();
  // Tasks not begun yet are dropped; the one under way is waited for (a task that may take
  // long bounds itself, or looks at a flag its owner sets before ending the queue).
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Runs `task` after every task posted before it. A task must not throw.
  void post(std::function<void()> task);

  // Waits until every task posted before the call has ended.
  void drain();

 private:
  void work();

  std::mutex m_lock;  // guards everything below but the thread
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_tasks;
  bool m_busy = false;
  bool m_end = false;
  std::thread m_thread;
};

}  // namespace scheduler
