/*
 * Exercises a single-instance mechanism with real files, processes and Unix sockets: a lock tied
 * to the life of its holder, the private folder that houses lock and socket, and a listener that
 * takes messages from later launches. Some tests fork, because the outcome depends on which
 * process or user asks. The listener tests share a fixture whose io threads push each outcome as a
 * tagged string into one guarded list, while the test thread blocks until enough entries are
 * there. start() has to run before a client can reach the listener.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/temp_dir.h"

namespace wendelark::platform {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Waits for a child's exit status.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so it gives -1, which cannot be mistaken for a
  // real exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, HeldUntilTheHolderDiesEvenByKill9) {
  TempDir dir;
  auto file = dir / "si.lock";
  // The pipe is the handshake: without it the parent could ask for the lock before the child holds
  // it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    bool ok = acquire_instance_lock(file) == LockResult::acquired;
    // The child reports through the pipe, since a failed expectation in a forked process would not
    // reach the parent's result.
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  EXPECT_EQ(acquire_instance_lock(file), LockResult::held_elsewhere);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The waitpid above returns only once the holder is gone, so its lock is released by now. This
  // process then keeps the lock for the next check.
  EXPECT_EQ(acquire_instance_lock(file), LockResult::acquired);
  // Children started later must not inherit it.
  pid_t child = ::fork();
  // Exit code 0 stands for the expected refusal; _exit leaves without running the test runner's
  // cleanup in the copy.
  if (child == 0) ::_exit(acquire_instance_lock(file) == LockResult::held_elsewhere ? 0 : 1);
  EXPECT_EQ(wait_child(child), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(RuntimeDir, PrivateFolderOnly) {
  EnvGuard guard({"XDG_RUNTIME_DIR"});
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(user_runtime_dir(), dir.path());
  auto names = instance_names("com.wendelark.desktop-si");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->socket_file, dir / "com.wendelark.desktop-si.sock");
  EXPECT_EQ(names->lock_file, dir / "com.wendelark.desktop-si.lock");
  // A folder others may enter, or a relative value, is not used.
  ::chmod(dir.path().c_str(), 0755);
  auto fallback = user_runtime_dir();
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  // /tmp is shared by all users, so the uid in the name keeps their folders apart.
  EXPECT_EQ(*fallback, "/tmp/wendelark-" + std::to_string(::getuid()));
  struct stat info {};
  // lstat looks at the entry itself, so a link in place of the folder would not pass with the mode
  // of its target.
  ASSERT_EQ(::lstat(fallback->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(user_runtime_dir(), *fallback);
}

class ListenerTest : public ::testing::Test {
 protected:
  TempDir dir;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, so the threads stay alive between
  // clients.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;  // "msg:<text>", "big:<bytes>", "refused:<uid>", "ended:<error>"
  std::shared_ptr<InstanceListener> listener;

  std::filesystem::path socket() const { return dir / "si.sock"; }

  void start(uid_t allowed = ::getuid(), size_t max_bytes = 1 << 20) {
    ListenerOptions options;
    options.socket_file = socket();
    options.allowed_uid = allowed;
    options.max_message_bytes = max_bytes;
    // Short, so that a client that never writes holds up a test for only about a third of a
    // second.
    options.read_limit = std::chrono::milliseconds(300);
    options.on_message = [this](std::string m, bool big) {
      add(big ? "big:" + std::to_string(m.size()) : "msg:" + m);
    };
    options.on_refused = [this](uid_t uid) { add("refused:" + std::to_string(uid)); };
    options.on_ended = [this](std::string e) { add("ended:" + e); };
    auto started = start_instance_listener(io, std::move(options));
    // A failed assertion leaves only start(), not the test; the listener then stays null, which
    // TearDown allows for.
    ASSERT_TRUE(started.has_value()) << started.error();
    listener = *started;
    // Callbacks may run on any of the three threads, which is why add() and wait_for() take the
    // mutex.
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  void add(std::string event) {
    std::lock_guard lock(mutex);
    got.push_back(std::move(event));
    changed.notify_all();
  }
  // The events once there are `n` of them (a generous deadline only guards a hang).
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mutex);
    // At the deadline the list is returned as it is, so a missing event shows up as a failed
    // comparison.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
    return got;
  }
  // The threads use io and the event list, so they must be joined before the members are
  // destroyed; stopping the loop first lets run() return.
  void TearDown() override {
    if (listener) listener->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
};

TEST_F(ListenerTest, StaleSocketFileIsNoObstacle) {
  // A socket file left by an instance that died: nobody accepts there.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  // Bind creates the file, and closing the descriptor does not remove it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  EXPECT_EQ(send_instance_message(socket(), "[]"), SendResult::not_connected);
  EXPECT_EQ(send_instance_message(dir / "missing.sock", "[]"), SendResult::not_connected);
  start();
  struct stat info {};
  ASSERT_EQ(::stat(socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(send_instance_message(socket(), "[\"exe\"]"), SendResult::sent);
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"msg:[\"exe\"]"});
}

TEST_F(ListenerTest, BadClientsDoNotStopTheNextOne) {
  start(::getuid(), 1 << 20);
  int silent = connect_raw();  // connects and never writes nor closes
  // 3 MiB against a limit of 1 MiB, so the event reports 1048576 bytes. The send gets its own
  // thread because it can block while the silent client is being served.
  std::string huge(3 << 20, 'x');
  std::thread big([&] { (void)send_instance_message(socket(), huge); });
  EXPECT_EQ(send_instance_message(socket(), "garbage"), SendResult::sent);
  EXPECT_EQ(send_instance_message(socket(), "[\"exe\",\"--open\",\"/a.psd\"]"), SendResult::sent);
  auto events = wait_for(4);
  big.join();
  ::close(silent);
  ASSERT_EQ(events.size(), 4u);
  // One client at a time: the silent one, first in line, ends at the time limit with nothing;
  // the others follow in whatever order they connected.
  EXPECT_EQ(events[0], "msg:");
  std::vector<std::string> rest(events.begin() + 1, events.end());
  // Sorting makes the order fixed: "big" comes before "msg", and '[' before 'g'.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"big:" + std::to_string(1 << 20),
                                            "msg:[\"exe\",\"--open\",\"/a.psd\"]", "msg:garbage"}));
}

TEST_F(ListenerTest, ClientsOfAnotherUserAreRefusedUnread) {
  // Pretend this process is another user: the listener only serves uid+1.
  start(::getuid() + 1);
  // The listener may close the refused connection before the write gets through.
  auto result = send_instance_message(socket(), "[\"exe\"]");
  EXPECT_TRUE(result == SendResult::sent || result == SendResult::write_failed);
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"refused:" + std::to_string(::getuid())});
}

TEST_F(ListenerTest, RealOtherUserCannotHandOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  // Even with the folder and the socket opened to everybody, the peer check turns them away.
  ::chmod(dir.path().c_str(), 0777);
  ::chmod(socket().c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first; once the process has given up root it may no longer do so.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(send_instance_message(socket(), "[\"exe\",\"--open\",\"/evil\"]") ==
                    SendResult::not_connected
                ? 1
                : 0);
  }
  wait_child(child);
  EXPECT_EQ(send_instance_message(socket(), "[\"mine\"]"), SendResult::sent);
  auto events = wait_for(2);
  // The order is certain here, as the child has ended before the second message is sent.
  EXPECT_EQ(events, (std::vector<std::string>{"refused:65534", "msg:[\"mine\"]"}));
}

}  // namespace
}  // namespace wendelark::platform
