// support/scoped_env.h: one environment variable set (or removed) while an object lives, and
// put back as it was (set to its old value, or removed) when it goes.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

// Not for a variable that another thread reads while it changes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    put(value);
  }
  ~ScopedEnv() { put(m_old); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }

  std::string m_name;
  std::optional<std::string> m_old;
};

}  // namespace test_support
