// Cues when no sound server answers: nothing blocks the caller and nothing piles up.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cue_files.hpp"
#include "media/audio/sound_cues.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::audio;
using velto::audio::testing::CueFolder;
using velto::audio::testing::WriteTone;

namespace {

// Linux lists one entry per thread of the process here, so a thread that a cue left running would
// raise the count.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(AudioCuesWithoutServer, ReturnAndNeverPileUp) {
  CueFolder folder;
  const fs::path file = folder.Sounds() / "tone.wav";
  WriteTone(file, 44100, 1, 0.2, 440);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after WriteTone, so creating the file leaves no event behind.
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);

  // The same bounds must hold with no pause between attempts and with a long one.
  for (auto interval : {0ms, 5000ms}) {
    SCOPED_TRACE(::testing::Message() << "retry interval " << interval.count() << " ms");
    SoundCueConfig config;
    config.output.server = "unix:" + (folder.Root() / "no-such-socket").string();
    config.retry_interval = interval;
    SoundCues cues(config);
    // Nothing ever creates that socket path, so opening has to fail with an error text.
    EXPECT_NE(cues.OpenOutput(), "");
    EXPECT_FALSE(cues.OutputOpen());

    // Counted once cues exists, so threads it already keeps belong to the baseline and only
    // additional ones make the later comparison fail.
    const std::size_t threads = threadCount();
    std::size_t most = 0;
    for (int i = 0; i < 5000; ++i) {
      cues.PlaySound("tone.wav");
      // Sampled after each call, since a backlog could drain before the loop ends.
      most = std::max(most, cues.PendingCues());
    }
    EXPECT_LE(most, 1u) << "a dead output holds at most the one cue that looks for the server";
    cues.WaitIdle();
    EXPECT_EQ(cues.PendingCues(), 0u);
    EXPECT_EQ(threadCount(), threads);
  }
  char buf[4096];
  // The descriptor is non-blocking: with no event queued, read returns -1 at once instead of
  // waiting.
  EXPECT_LE(::read(watch, buf, sizeof buf), 0) << "no file is opened for a cue nobody hears";
  ::close(watch);
}

// A server that takes the connection and never answers: the attempt runs on the worker while
// the callers go on, and shutting down ends the wait.
TEST(AudioCuesWithoutServer, SilentServerDoesNotHoldCallers) {
  CueFolder folder;
  const fs::path sock = folder.Root() / "silent";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; snprintf bounds the copy and terminates it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept is never called. The kernel completes the connection from the backlog, so the client
  // gets through and then waits for a reply.
  ASSERT_EQ(::listen(listener, 8), 0);
  WriteTone(folder.Sounds() / "tone.wav", 44100, 1, 0.2, 440);

  {
    // This scope destroys cues while the listener is still open, so the destructor has to end the
    // wait by itself, not a hang-up from the other side.
    SoundCueConfig config;
    config.output.server = "unix:" + sock.string();
    // Far longer than the test should run, so the attempt does not end through its own timeout.
    config.output.connect_timeout = 600s;
    config.retry_interval = 0ms;
    SoundCues cues(config);
    cues.PlaySound("tone.wav");  // never opened: this cue goes looking for the server
    // The attempt starts on another thread, so poll for it, for about 10 s at most (1000 times 10
    // ms).
    for (int i = 0; i < 1000 && !cues.Connecting(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cues.Connecting());

    for (int i = 0; i < 1000; ++i) cues.PlaySound("tone.wav");
    EXPECT_TRUE(cues.Connecting()) << "the calls returned while the attempt was still waiting";
    EXPECT_LE(cues.PendingCues(), 1u);
  }
  ::close(listener);
}

}  // namespace
