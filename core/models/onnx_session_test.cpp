/*
 * Tests the ONNX session wrapper against the model fixtures: a missing or unloadable model file,
 * tensor length checks, a zero-sized tensor, a full run of the embedding fixture with its float
 * output read back, a non-float output, and lock poisoning. Each test that runs a model creates
 * its own session, takes the guard and keeps it alive while it reads the outputs.
 */
#include "core/models/onnx_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace tallowmere {
namespace {

const std::filesystem::path kFixtures = TALLOWMERE_MODEL_FIXTURES;

// Builds the three inputs the embedding fixture takes, each of shape [1, n]: the ids, an all-ones
// attention mask and all-zero token type ids. For example, ids {2, 7, 9} give three [1, 3]
// tensors. Each data length equals n, so every make_tensor call here succeeds.
RunInputs embedding_inputs(std::vector<std::int64_t> ids) {
  const auto n = static_cast<std::int64_t>(ids.size());
  RunInputs inputs;
  inputs.emplace_back("input_ids", std::move(make_tensor({1, n}, ids)).value());
  inputs.emplace_back(
      "attention_mask",
      std::move(make_tensor({1, n}, std::vector<std::int64_t>(ids.size(), 1))).value());
  inputs.emplace_back(
      "token_type_ids",
      std::move(make_tensor({1, n}, std::vector<std::int64_t>(ids.size(), 0))).value());
  return inputs;
}

TEST(OnnxSession, MissingModelFileFails) {
  auto session = create_session("/nonexistent/dir/model.onnx");
  ASSERT_FALSE(session);
  // The message repeats the path exactly as it was passed, between backticks.
  EXPECT_EQ(session.error().outermost(), "File at `/nonexistent/dir/model.onnx` does not exist");
}

TEST(OnnxSession, UnloadableModelFailsWithTheRuntimeMessage) {
  const auto path = std::filesystem::temp_directory_path() / "tallowmere_not_a_model.onnx";
  std::ofstream(path) << "not a model";
  auto session = create_session(path, 2);
  // The file is removed before the assertions because a failing ASSERT returns at once and would
  // leave it behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().outermost().empty());
  EXPECT_EQ(session.error().messages().size(), 1u);  // no context added
}

TEST(OnnxSession, TensorSizeMustMatchTheShape) {
  // A [1, 1] shape needs one element and the data has none, so the message reports both counts.
  auto tensor = make_tensor({1, 1}, std::vector<std::int64_t>{});
  ASSERT_FALSE(tensor);
  EXPECT_EQ(tensor.error().outermost(),
            "Cannot create a tensor from raw data; shape [1, 1] (1 elements) is different from the "
            "length of the data provided (0 elements)");
  // A [2, 3] shape needs 6 elements and only 5 are given.
  auto floats = make_tensor({2, 3}, std::vector<float>(5));
  ASSERT_FALSE(floats);
  EXPECT_NE(floats.error().outermost().find("shape [2, 3] (6 elements)"), std::string::npos);
}

TEST(OnnxSession, ZeroSizedShapeIsAValidEmptyTensor) {
  // The zero dimension makes the element count 0, which matches the empty data. Creation therefore
  // succeeds with a non-null runtime value and keeps the shape as given.
  auto tensor = make_tensor({1, 2, 0, 128}, std::vector<float>{});
  ASSERT_TRUE(tensor) << tensor.error().outermost();
  EXPECT_NE(tensor->value(), nullptr);
  EXPECT_EQ(tensor->shape(), (std::vector<std::int64_t>{1, 2, 0, 128}));
}

TEST(OnnxSession, RunsAModelAndReadsItsFloatOutput) {
  auto session = create_session(kFixtures / "embedding_model.onnx");
  ASSERT_TRUE(session) << session.error().outermost();
  SessionGuard guard = (*session)->lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(guard.session().input_names(),
            (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  auto outputs = run_session(guard.session(), embedding_inputs({2, 7, 9}));
  ASSERT_TRUE(outputs) << outputs.error().outermost();
  auto hidden = read_f32_output(*outputs, "last_hidden_state");
  ASSERT_TRUE(hidden) << hidden.error().outermost();
  // Three input tokens give 3 × 384 = 1152 floats, read in place from the outputs.
  EXPECT_EQ(hidden->shape, (std::vector<std::int64_t>{1, 3, 384}));
  EXPECT_EQ(hidden->data.size(), 3u * 384u);
  // The fixture has no output of that name, so the read fails.
  EXPECT_FALSE(read_f32_output(*outputs, "logits"));

  // The guard is still held. An empty input list is rejected by the runtime, and its message comes
  // back as an error.
  auto bad = run_session(guard.session(), RunInputs{});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().outermost().empty());
}

TEST(OnnxSession, NonFloatOutputIsAnError) {
  auto session = create_session(kFixtures / "int_output_model.onnx");
  ASSERT_TRUE(session) << session.error().outermost();
  SessionGuard guard = (*session)->lock();
  // This fixture takes the same three inputs. The run itself succeeds, and only the typed read
  // fails.
  auto outputs = run_session(guard.session(), embedding_inputs({1, 2}));
  ASSERT_TRUE(outputs) << outputs.error().outermost();
  auto hidden = read_f32_output(*outputs, "last_hidden_state");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().outermost(), "Output `last_hidden_state` is not a 32-bit float tensor");
}

TEST(OnnxSession, AHolderThatFailsPoisonsTheLock) {
  auto session = create_session(kFixtures / "embedding_model.onnx");
  ASSERT_TRUE(session) << session.error().outermost();
  // The guard is destroyed while the exception unwinds, which marks the lock as poisoned.
  try {
    SessionGuard guard = (*session)->lock();
    throw std::runtime_error("failure inside");
  } catch (const std::runtime_error&) {
  }
  // The next lock is still granted and reports the earlier failure.
  SessionGuard guard = (*session)->lock();
  EXPECT_TRUE(guard.poisoned());
}

}  // namespace
}  // namespace tallowmere
