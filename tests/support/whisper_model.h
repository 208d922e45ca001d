#pragma once
// The real whisper.cpp for tests: the whisper-server program as
// scripts/test.sh finds it with scripts/build-whisper-server.sh, and a tiny
// random-weight model in the GGML format that whisper.cpp's loader reads. Its
// transcripts are noise: tests check shapes, formats and errors, never words.

#include <string>

namespace nimbo::testing {

// NIMBO_TEST_WHISPER_SERVER; empty when not set.
std::string whisper_server_path();
// Why tests cannot run whisper-server; empty when they can. For GTEST_SKIP.
std::string whisper_server_missing();

// An English-only model (51864 tokens: " ", " -", " '", then the words
// " t<id>") of width
// 16, two heads and one encoder and one decoder layer, random weights (F16
// matrices, F32 vectors) from a fixed seed: the same 2.3 MB every time.
void write_tiny_whisper_model(const std::string& path);

}  // namespace nimbo::testing
