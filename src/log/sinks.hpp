#pragma once
// The log outputs: a console on standard output and an optional daily file written by a
// background thread. install_logger() puts them behind the process-wide filter once.
#include "log/log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmar::log {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// Colours stay on unless NO_COLOR is set to a non-empty value; whether the output is a
// terminal does not matter.
bool colors_from_env();

// Appends lines to PREFIX.YYYY-MM-DD (the UTC date of each line) in one directory. Lines go
// through a bounded queue to one writer thread, so whoever logs never waits on the disk.
class DailyFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  DailyFileWriter(std::string prefix, std::filesystem::path dir, std::size_t capacity = kDefaultCapacity);
  // Writes out what is still queued, then stops the thread.
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Never waits: a line that finds the queue full is dropped (returns false).
  bool push(TimePoint when, std::string line);
  // Returns once every line accepted before the call has been written to its file.
  void flush();

  std::size_t queued() const;
  std::uint64_t dropped() const;

  static std::string file_name(std::string_view prefix, TimePoint when);

 private:
  struct Entry {
    TimePoint when;
    std::string line;
  };
  void run();
  void write_batch(std::vector<Entry>& batch);
  void write_out(std::string& buffer);
  void open_for(std::chrono::sys_days day);

  const std::string prefix_;
  const std::filesystem::path dir_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_cv_;
  std::vector<Entry> queue_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;

  // Owned by the writer thread.
  int fd_ = -1;
  std::optional<std::chrono::sys_days> day_;
  std::string failed_name_;

  std::thread thread_;
};

struct OutputOptions {
  bool color = true;
  std::optional<std::string> file_prefix;  // no file output when absent
  std::filesystem::path dir = ".";
  int console_fd = 1;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = DailyFileWriter::kDefaultCapacity;
};

// Formats each event once per output: UTC timestamp, level, (console only) thread id, target
// and message.
class Outputs {
 public:
  explicit Outputs(OutputOptions options);

  void write(std::string_view target, Level level, std::string_view message);
  // Writes out the lines the file output still holds.
  void flush();
  DailyFileWriter* file() { return file_.get(); }

 private:
  OutputOptions options_;
  std::mutex console_mutex_;
  std::unique_ptr<DailyFileWriter> file_;
};

// Installs the outputs process-wide behind `filter`. Aborts with "failed to set global
// default subscriber" when a logger is installed already.
void install_logger(Filter filter, std::optional<std::string> file_prefix, bool color);
// Writes out the lines the installed file output still holds; nothing to do without one.
void flush_logger();

}  // namespace quillmar::log
