#include "log/sinks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quillmar::log {
namespace {

using std::chrono::sys_days;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void append_timestamp(fmt::memory_buffer& out, TimePoint when) {
  using namespace std::chrono;
  auto day = floor<days>(when);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> time{floor<microseconds>(when - day)};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                 time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: break;
  }
  return "";
}

void append_level(fmt::memory_buffer& out, Level level, bool color) {
  if (color) {
    fmt::format_to(std::back_inserter(out), "{}{:>5}\x1b[0m", level_color(level), level_name(level));
  } else {
    fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
  }
}

pid_t thread_id() {
  thread_local const pid_t id = ::gettid();
  return id;
}

Outputs* g_outputs = nullptr;  // set once by install_logger, before other threads log

}  // namespace

bool colors_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// ---- DailyFileWriter ----

DailyFileWriter::DailyFileWriter(std::string prefix, std::filesystem::path dir, std::size_t capacity)
    : prefix_(std::move(prefix)), dir_(std::move(dir)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

DailyFileWriter::~DailyFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool DailyFileWriter::push(TimePoint when, std::string line) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    was_empty = queue_.empty();
    queue_.push_back({when, std::move(line)});
    ++accepted_;
  }
  // The writer only sleeps on an empty queue, so only the first line needs to wake it.
  if (was_empty) wake_writer_.notify_one();
  return true;
}

void DailyFileWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

std::size_t DailyFileWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::uint64_t DailyFileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::string DailyFileWriter::file_name(std::string_view prefix, TimePoint when) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void DailyFileWriter::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_writer_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    batch.swap(queue_);
    lock.unlock();
    write_batch(batch);
    const std::uint64_t count = batch.size();
    batch.clear();
    lock.lock();
    written_ += count;
    written_cv_.notify_all();
  }
}

void DailyFileWriter::write_batch(std::vector<Entry>& batch) {
  std::string buffer;
  bool may_retry_open = true;  // a file that failed to open is tried again once per batch
  for (auto& entry : batch) {
    auto day = std::chrono::floor<std::chrono::days>(entry.when);
    // Only roll forward: a line stamped just before midnight by a slower thread stays in
    // the newer file rather than reopening the old one.
    if (!day_ || day > *day_) {
      write_out(buffer);
      open_for(day);
      may_retry_open = false;
    } else if (fd_ < 0 && may_retry_open) {
      open_for(*day_);
      may_retry_open = false;
    }
    if (fd_ >= 0) buffer += entry.line;
  }
  write_out(buffer);
}

void DailyFileWriter::write_out(std::string& buffer) {
  if (!buffer.empty() && fd_ >= 0) write_all(fd_, buffer);
  buffer.clear();
}

void DailyFileWriter::open_for(sys_days day) {
  if (fd_ >= 0) ::close(fd_);
  day_ = day;
  std::string name = file_name(prefix_, day);
  std::string path = (dir_ / name).string();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0 && failed_name_ != name) {
    const int err = errno;
    failed_name_ = name;  // said once per file name
    write_all(2, fmt::format("cannot open log file {}: {}\n", path, std::generic_category().message(err)));
  }
}

// ---- Outputs ----

Outputs::Outputs(OutputOptions options) : options_(std::move(options)) {
  if (options_.file_prefix) {
    file_ = std::make_unique<DailyFileWriter>(*options_.file_prefix, options_.dir, options_.queue_capacity);
  }
}

void Outputs::write(std::string_view target, Level level, std::string_view message) {
  const TimePoint now = options_.clock();
  const bool color = options_.color;

  fmt::memory_buffer line;
  append_timestamp(line, now);
  line.push_back(' ');
  append_level(line, level, color);
  const std::size_t after_level = line.size();
  fmt::format_to(std::back_inserter(line), " {}: {}\n", target, message);

  if (file_) {
    // The file line is the console line without the thread id.
    file_->push(now, fmt::to_string(line));
  }

  fmt::memory_buffer console;
  console.append(line.data(), line.data() + after_level);
  fmt::format_to(std::back_inserter(console), " ThreadId({})", thread_id());
  console.append(line.data() + after_level, line.data() + line.size());
  // One writer at a time keeps a line whole: the kernel makes only writes up to PIPE_BUF
  // atomic on a pipe or socket, and a line may be longer.
  std::lock_guard lock(console_mutex_);
  write_all(options_.console_fd, {console.data(), console.size()});
}

void Outputs::flush() {
  if (file_) file_->flush();
}

void install_logger(Filter filter, std::optional<std::string> file_prefix, bool color) {
  OutputOptions options;
  options.color = color;
  options.file_prefix = std::move(file_prefix);
  auto* outputs = new Outputs(std::move(options));  // lives, with its writer thread, for the process
  if (!install(std::move(filter), [outputs](std::string_view target, Level level, std::string_view message) {
        outputs->write(target, level, message);
      })) {
    write_all(2, "failed to set global default subscriber\n");
    std::abort();
  }
  g_outputs = outputs;
}

void flush_logger() {
  if (g_outputs) g_outputs->flush();
}

}  // namespace quillmar::log
