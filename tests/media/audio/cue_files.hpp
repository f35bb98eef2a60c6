#pragma once
// Cue files for the tests, written into a private asset folder that the tests run in.
#include <filesystem>
#include <string>

namespace velto::audio::testing {

// A fresh directory with assets/sounds/ inside; becomes the working directory so that
// ResolveAsset finds the test's own files first. Removed, and the old directory restored, on
// destruction.
class CueFolder {
 public:
  CueFolder();
  ~CueFolder();
  std::filesystem::path Sounds() const { return root_ / "assets" / "sounds"; }
  std::filesystem::path Root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path oldCwd_;
};

// A sine tone as 16-bit PCM WAV.
void WriteTone(const std::filesystem::path& path, int rate, int channels, double seconds,
               double frequency, double amplitude = 0.5);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velto::audio::testing
