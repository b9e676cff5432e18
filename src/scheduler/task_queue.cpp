// scheduler/task_queue.cpp: the queue's thread.
#include "scheduler/task_queue.h"

#include <utility>

namespace scheduler {

// m_thread is the last member declared, so the lock, the queue and the flags exist before work()
// first touches them.
TaskQueue::TaskQueue() : m_thread([this] { work(); }) {}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard<std::mutex> held(m_lock);
    m_end = true;
    m_tasks.clear();
  }
  m_changed.notify_all();
  m_thread.join();
}

void TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> held(m_lock);
    if (m_end) return;
    m_tasks.push_back(std::move(task));
  }
  m_changed.notify_all();
}

void TaskQueue::drain() {
  std::unique_lock<std::mutex> held(m_lock);
  // An empty queue is not enough: work() pops a task before running it, and m_busy covers that
  // gap.
  m_changed.wait(held, [this] { return m_end || (m_tasks.empty() && !m_busy); });
}

void TaskQueue::work() {
  std::unique_lock<std::mutex> held(m_lock);
  for (;;) {
    m_changed.wait(held, [this] { return m_end || !m_tasks.empty(); });
    if (m_end) return;
    std::function<void()> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    m_busy = true;
    // Unlocked while the task runs, so that post() does not wait for it and the task may itself
    // post.
    held.unlock();
    task();
    held.lock();
    m_busy = false;
    m_changed.notify_all();
  }
}

}  // namespace scheduler
