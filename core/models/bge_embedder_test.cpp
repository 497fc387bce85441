/*
 * Tests the embedder against small fixture models and tokenizers copied into fresh temporary
 * models directories. The tests cover output size and unit length, indifference to padding, the
 * empty-encoding tensor error, outputs of the wrong shape or type, a poisoned lock, serialisation
 * of concurrent calls, and the messages and results of load_bge_embedder. ModelsDir creates and
 * removes each directory, and make_embedder creates an embedder while capturing its status lines.
 */
#include "core/models/bge_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace tallowmere {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = TALLOWMERE_MODEL_FIXTURES;

// A models directory with bge_small_embedding/ holding the chosen files.
class ModelsDir {
 public:
  ModelsDir(const char* model, const char* tokenizer) {
    // The process id and the counter give each directory a distinct name, both across test
    // processes running at once and within one process.
    root_ = fs::temp_directory_path() /
            ("tallowmere_models_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(root_ / "bge_small_embedding");
    // A null name leaves that file out, for the missing-file tests.
    if (model) fs::copy_file(kFixtures / model, model_path());
    if (tokenizer)
      fs::copy_file(kFixtures / tokenizer, root_ / "bge_small_embedding" / "tokenizer.json");
  }
  // The whole tree is removed when the object goes out of scope, including any files a test wrote
  // into it.
  ~ModelsDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  fs::path model_path() const { return root_ / "bge_small_embedding" / "model.onnx"; }

 private:
  // The counter is a plain int, so ModelsDir objects are expected to be created from one thread.
  static inline int counter_ = 0;
  fs::path root_;
};

BgeEmbedder make_embedder(const ModelsDir& dir) {
  std::ostringstream out;
  auto embedder = BgeEmbedder::create(dir.model_path(), out);
  // If creation failed, the expectation records the message and value() is still called
  // afterwards.
  EXPECT_TRUE(embedder) << embedder.error().outermost();
  return std::move(embedder).value();
}

double norm(const std::vector<float>& v) {
  double sum = 0;
  // The squares are summed in double, so the 1e-5 tolerance below is tested against the embedding
  // itself rather than against float summing error.
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

TEST(BgeEmbedder, EmbeddingsHave384ValuesOfUnitLength) {
  ModelsDir dir("embedding_model.onnx", "wordpiece_tokenizer.json");
  BgeEmbedder embedder = make_embedder(dir);
  // The empty text succeeds here, unlike with wordpiece_bare.json below, so this tokenizer's
  // encoding of "" is not empty.
  for (const char* text : {"hello world", "", "unaffable tokenizers!", "中文 café"}) {
    auto v = embedder.embed(text);
    ASSERT_TRUE(v) << v.error().outermost();
    ASSERT_EQ(v->size(), 384u);
    EXPECT_NEAR(norm(*v), 1.0, 1e-5) << text;
  }
  EXPECT_EQ(*embedder.embed("hello"), *embedder.embed("hello"));
  EXPECT_NE(*embedder.embed("hello"), *embedder.embed("world"));
}

TEST(BgeEmbedder, PaddingPositionsDoNotChangeTheResult) {
  ModelsDir padded("embedding_model.onnx", "wordpiece_tokenizer.json");
  // The two tokenizers encode the same text with and without padding. Padding has mask 0 and
  // weighs nothing in the mean, so the vectors agree within 1e-6.
  ModelsDir unpadded("embedding_model.onnx", "wordpiece_unpadded.json");
  BgeEmbedder a = make_embedder(padded), b = make_embedder(unpadded);
  auto x = a.embed("hello world"), y = b.embed("hello world");
  ASSERT_TRUE(x && y);
  for (std::size_t k = 0; k < 384; ++k) EXPECT_NEAR((*x)[k], (*y)[k], 1e-6f) << k;
}

TEST(BgeEmbedder, EmptyTextWithoutAddedTokensFailsWithTheTensorError) {
  ModelsDir dir("embedding_model.onnx", "wordpiece_bare.json");
  BgeEmbedder embedder = make_embedder(dir);
  auto v = embedder.embed("");
  ASSERT_FALSE(v);
  // The [1, 1] shape comes from the length floor of 1 applied to an encoding with zero ids.
  EXPECT_EQ(v.error().outermost(),
            "Cannot create a tensor from raw data; shape [1, 1] (1 elements) is different from the "
            "length of the data provided (0 elements)");
  EXPECT_TRUE(embedder.embed("hello"));  // still usable
}

TEST(BgeEmbedder, OutputsOfAnotherShapeOrTypeEndOnlyTheCall) {
  ModelsDir rank2("rank2_model.onnx", "wordpiece_tokenizer.json");
  // A rank-2 output fails the shape check with its dimensions quoted; an int output fails when it
  // is read as float.
  auto v = make_embedder(rank2).embed("hello");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().outermost().find("has shape [1, 16]"), std::string::npos);
  ModelsDir ints("int_output_model.onnx", "wordpiece_tokenizer.json");
  EXPECT_FALSE(make_embedder(ints).embed("hello"));
}

TEST(BgeEmbedder, PoisonedSessionLockIsReported) {
  ModelsDir dir("embedding_model.onnx", "wordpiece_tokenizer.json");
  BgeEmbedder embedder = make_embedder(dir);
  try {
    // The guard is destroyed while the exception unwinds, which leaves the lock poisoned for the
    // next caller.
    SessionGuard guard = embedder.session()->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto v = embedder.embed("hello");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().outermost(),
            "BGE session lock error: poisoned lock: another task failed inside");
}

TEST(BgeEmbedder, ConcurrentCallsSerialiseOnTheSessionLock) {
  ModelsDir dir("embedding_model.onnx", "wordpiece_tokenizer.json");
  BgeEmbedder embedder = make_embedder(dir);
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  {
    // While this guard is held, both threads finish tokenizing and then block on the session lock.
    // Once the block ends they run one at a time.
    SessionGuard held = embedder.session()->lock();
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        EXPECT_TRUE(embedder.embed("hello world"));
        ++finished;
      });
    }
    // The pause only gives the threads time to reach the lock; the check after it expects neither
    // call to have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(finished.load(), 0);  // both wait for the session
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(finished.load(), 2);
}

TEST(BgeEmbedderLoading, MissingModelPrintsNothing) {
  // The existence check comes before create, so not even the initializing lines are printed.
  ModelsDir dir(nullptr, "wordpiece_tokenizer.json");
  std::ostringstream out, err;
  EXPECT_EQ(load_bge_embedder(dir.root(), out, err), nullptr);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST(BgeEmbedderLoading, MissingTokenizerPrintsTheNoticeNamingIt) {
  ModelsDir dir("embedding_model.onnx", nullptr);
  std::ostringstream out, err;
  EXPECT_EQ(load_bge_embedder(dir.root(), out, err), nullptr);
  const fs::path model = dir.model_path();
  // The initializing lines are already written when the tokenizer load fails.
  EXPECT_EQ(out.str(),
            "Initializing BGE Embedding Model...\n - Model Path: " + model.string() + "\n");
  EXPECT_EQ(err.str(), "BGE Embedding initialization notice: Failed to load BGE tokenizer from " +
                           (model.parent_path() / "tokenizer.json").string() +
                           ": No such file or directory (os error 2)\n");
}

TEST(BgeEmbedderLoading, SuccessAttachesAndNamesTheModelQuoted) {
  ModelsDir dir("embedding_model.onnx", "wordpiece_tokenizer.json");
  std::ostringstream out, err;
  auto embedder = load_bge_embedder(dir.root(), out, err);
  ASSERT_NE(embedder, nullptr);
  EXPECT_EQ(err.str(), "");
  // find is used because out also holds the two initializing lines printed before the success
  // line.
  EXPECT_NE(out.str().find("Successfully attached Local BGE Embedding Model from \"" +
                           dir.model_path().string() + "\"\n"),
            std::string::npos);
  EXPECT_TRUE(embedder->embed("hello"));
}

TEST(BgeEmbedderLoading, InvalidTokenizerOrModelGivesTheNotice) {
  ModelsDir dir("embedding_model.onnx", nullptr);
  // Truncated JSON makes tokenizer parsing fail after the session has opened.
  std::ofstream(dir.model_path().parent_path() / "tokenizer.json") << "{\"model\": ";
  std::ostringstream out, err;
  EXPECT_EQ(load_bge_embedder(dir.root(), out, err), nullptr);
  EXPECT_TRUE(err.str().starts_with(
      "BGE Embedding initialization notice: Failed to load BGE tokenizer from "))
      << err.str();

  ModelsDir broken(nullptr, "wordpiece_tokenizer.json");
  // A non-model file makes session creation fail, so only the notice prefix is checked.
  std::ofstream(broken.model_path()) << "garbage";
  std::ostringstream out2, err2;
  EXPECT_EQ(load_bge_embedder(broken.root(), out2, err2), nullptr);
  EXPECT_TRUE(err2.str().starts_with("BGE Embedding initialization notice: ")) << err2.str();
}

}  // namespace
}  // namespace tallowmere
