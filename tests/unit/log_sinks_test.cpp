#include "log/sinks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quillmar::log::DailyFileWriter;
using quillmar::log::Level;
using quillmar::log::OutputOptions;
using quillmar::log::Outputs;
using quillmar::log::TimePoint;

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Copies the text with the digits of every "ThreadId(digits)" shown as N; there must be digits.
std::string mask_thread_ids(std::string_view text) {
  const std::string_view open = "ThreadId(";
  std::string masked;
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open)) {
    masked.append(text.substr(0, at + open.size()));
    text.remove_prefix(at + open.size());
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    EXPECT_GT(digits, 0u);
    masked.push_back('N');
    text.remove_prefix(digits);
  }
  masked.append(text);
  return masked;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillmar-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An Outputs writing its console to a file in a temporary directory, at a clock the test sets.
struct Harness {
  TempDir dir;
  TimePoint now = utc(2026, 12, 14, 10, 0, 0, 123456);
  int console_fd = -1;
  std::unique_ptr<Outputs> outputs;

  explicit Harness(bool color, bool with_file = true) {
    console_fd = ::open((dir.path() / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    OutputOptions options;
    options.color = color;
    if (with_file) options.file_prefix = "quillmar.log";
    options.dir = dir.path();
    options.console_fd = console_fd;
    options.clock = [this] { return now; };
    outputs = std::make_unique<Outputs>(std::move(options));
  }
  ~Harness() {
    outputs.reset();
    ::close(console_fd);
  }
  std::string console() { return read_file(dir.path() / "console"); }
  std::string file(const char* name) {
    outputs->flush();
    return read_file(dir.path() / name);
  }
};

TEST(LogLine, ConsoleHasThreadIdAndFileDoesNot) {
  Harness h(/*color=*/false);
  h.outputs->write("quillmar", Level::info, "Starting QUILLMAR v0.1.0");
  h.outputs->write("quillmar::server", Level::error, "accept error: x");

  EXPECT_EQ(mask_thread_ids(h.console()),
            "2026-12-14T10:00:00.123456Z  INFO ThreadId(N) quillmar: Starting QUILLMAR v0.1.0\n"
            "2026-12-14T10:00:00.123456Z ERROR ThreadId(N) quillmar::server: accept error: x\n");
  EXPECT_EQ(h.file("quillmar.log.2026-12-14"),
            "2026-12-14T10:00:00.123456Z  INFO quillmar: Starting QUILLMAR v0.1.0\n"
            "2026-12-14T10:00:00.123456Z ERROR quillmar::server: accept error: x\n");
}

TEST(LogLine, ColoursInBothOutputsOnlyWhenEnabled) {
  for (bool color : {true, false}) {
    Harness h(color);
    h.outputs->write("quillmar", Level::warn, "w");
    const bool console_has_esc = h.console().find('\x1b') != std::string::npos;
    const bool file_has_esc = h.file("quillmar.log.2026-12-14").find('\x1b') != std::string::npos;
    EXPECT_EQ(console_has_esc, color);
    EXPECT_EQ(file_has_esc, color);
  }
}

// On a pipe the kernel keeps only writes up to PIPE_BUF whole; these lines are longer.
TEST(LogLine, LinesFromManyThreadsStayWholeOnAPipe) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    OutputOptions options;
    options.color = false;
    options.console_fd = pipe_fds[1];
    Outputs outputs(std::move(options));
    const std::string long_message(20000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) outputs.write("quillmar", Level::info, long_message);
      });
    }
    for (auto& t : threads) t.join();
    ::close(pipe_fds[1]);
    reader.join();
    ::close(pipe_fds[0]);

    std::istringstream lines(received);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_TRUE(line.ends_with(" quillmar: " + long_message)) << line.substr(0, 80);
    }
    EXPECT_EQ(count, 200);
  }
}

TEST(NoColor, EmptyKeepsColoursNonEmptyRemovesThem) {
  const char* saved = std::getenv("NO_COLOR");
  std::string saved_value = saved ? saved : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(quillmar::log::colors_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(quillmar::log::colors_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(quillmar::log::colors_from_env());
  if (saved) ::setenv("NO_COLOR", saved_value.c_str(), 1); else ::unsetenv("NO_COLOR");
}

TEST(DailyFile, NamedAfterUtcDateAndRolledAtUtcMidnight) {
  EXPECT_EQ(DailyFileWriter::file_name("quillmar.log", utc(2026, 12, 14, 0, 0, 0)), "quillmar.log.2026-12-14");
  EXPECT_EQ(DailyFileWriter::file_name("quillmar.log", utc(2026, 12, 14, 23, 59, 59, 999999)),
            "quillmar.log.2026-12-14");
  EXPECT_EQ(DailyFileWriter::file_name("q", utc(2027, 1, 1, 0, 0, 0)), "q.2027-01-01");

  Harness h(/*color=*/false);
  h.now = utc(2026, 12, 14, 23, 59, 59, 999999);
  h.outputs->write("quillmar", Level::info, "before midnight");
  h.now = utc(2026, 12, 15, 0, 0, 0);
  h.outputs->write("quillmar", Level::info, "after midnight");
  EXPECT_EQ(h.file("quillmar.log.2026-12-14"), "2026-12-14T23:59:59.999999Z  INFO quillmar: before midnight\n");
  EXPECT_EQ(h.file("quillmar.log.2026-12-15"), "2026-12-15T00:00:00.000000Z  INFO quillmar: after midnight\n");
  // The console keeps every line.
  EXPECT_NE(h.console().find("before midnight"), std::string::npos);
  EXPECT_NE(h.console().find("after midnight"), std::string::npos);
}

TEST(DailyFile, DestructionWritesOutQueuedLines) {
  TempDir dir;
  const TimePoint when = utc(2026, 12, 14, 12, 0, 0);
  {
    DailyFileWriter writer("app", dir.path());
    for (int i = 0; i < 1000; ++i) writer.push(when, "line\n");
  }
  EXPECT_EQ(read_file(dir.path() / "app.2026-12-14").size(), 5u * 1000);
}

// The writer blocks opening a FIFO that nobody reads yet: the queue fills, further lines are
// dropped without waiting, and flush() writes out everything that was accepted.
TEST(DailyFile, FullQueueDropsNewLinesAndFlushWritesTheRest) {
  TempDir dir;
  const TimePoint when = utc(2026, 12, 14, 12, 0, 0);
  const fs::path fifo = dir.path() / "app.2026-12-14";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  DailyFileWriter writer("app", dir.path());
  ASSERT_TRUE(writer.push(when, "first\n"));
  while (writer.queued() != 0) std::this_thread::sleep_for(milliseconds(1));  // taken; now stuck in open()

  size_t accepted = 0;
  for (size_t i = 0; i < DailyFileWriter::kDefaultCapacity + 5; ++i) accepted += writer.push(when, "line\n");
  EXPECT_EQ(accepted, DailyFileWriter::kDefaultCapacity);
  EXPECT_EQ(writer.dropped(), 5u);

  size_t newlines = 0;
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    while (newlines < accepted + 1) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      newlines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    }
    ::close(fd);
  });
  writer.flush();
  reader.join();
  EXPECT_EQ(newlines, accepted + 1);
  EXPECT_EQ(writer.queued(), 0u);
}

TEST(InstallLogger, SecondInstallAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto off = *quillmar::log::parse_filter("off");
        quillmar::log::install_logger(off, std::nullopt, false);
        quillmar::log::install_logger(off, std::nullopt, false);
      },
      "failed to set global default subscriber");
}

}  // namespace
