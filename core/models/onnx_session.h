// Inference sessions on ONNX Runtime's C API (API version 27), all tensors in
// CPU memory.
//
// - One runtime environment per process, created by the first create_session
//   and never released; the runtime's messages go to the "onnxruntime" logger.
// - LockedSession: a ModelSession behind a mutex, shared through
//   SharedSession. A holder that leaves by an exception poisons the lock; a
//   poisoned lock still grants access and reports it (SessionGuard::poisoned).
// - Tensor, RunOutputs: own their runtime objects and release them on
//   destruction; movable, not copyable, not synchronised.
// Every runtime failure comes back as an AppError carrying the runtime's own
// message; nothing throws.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

// The runtime's function table (API version 27).
const OrtApi& ort_api();

// Turns a failed runtime call into an AppError with the runtime's message
// exactly, and releases the status.
AppError runtime_status_error_to_app_error(OrtStatus* status);

struct SessionOptionsDeleter {
  void operator()(OrtSessionOptions* options) const { ort_api().ReleaseSessionOptions(options); }
};
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter>;

// The same for a failed session option; the half-built options are released.
AppError runtime_error_to_app_error(OrtStatus* status, SessionOptionsPtr options);

// A tensor in CPU memory: the runtime value over data it owns (or borrows,
// make_tensor_view).
class Tensor {
 public:
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor();

  const OrtValue* value() const { return value_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }

 private:
  friend Result<Tensor> make_tensor(std::vector<std::int64_t>, std::vector<float>);
  friend Result<Tensor> make_tensor(std::vector<std::int64_t>, std::vector<std::int64_t>);
  friend Result<Tensor> make_tensor_view(std::vector<std::int64_t>, std::span<float>);
  Tensor() = default;
  template <typename T>
  static Result<Tensor> create(std::vector<std::int64_t> shape, std::vector<T> data);
  // `tensor` keeps the storage, if any, that `data` points into.
  template <typename T>
  static Result<Tensor> over(std::vector<std::int64_t> shape, T* data, std::size_t size,
                             Tensor tensor);

  std::vector<std::int64_t> shape_;
  std::vector<float> f32_;
  std::vector<std::int64_t> i64_;
  OrtValue* value_ = nullptr;
};

// Fails when the data length differs from the product of the shape; a shape
// with a zero size and no data is a valid empty tensor.
Result<Tensor> make_tensor(std::vector<std::int64_t> shape, std::vector<float> data);
Result<Tensor> make_tensor(std::vector<std::int64_t> shape, std::vector<std::int64_t> data);

// The same over floats the caller owns, which must stay in place and alive
// until the tensor is destroyed; lets a caller reuse one buffer across runs.
Result<Tensor> make_tensor_view(std::vector<std::int64_t> shape, std::span<float> data);

// Ordered (input name, tensor) pairs; consumed by a run.
using RunInputs = std::vector<std::pair<std::string, Tensor>>;

// Every output of one run, in the session's output order.
class RunOutputs {
 public:
  RunOutputs(std::vector<std::string> names, std::vector<OrtValue*> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  RunOutputs(RunOutputs&& other) noexcept = default;
  RunOutputs& operator=(RunOutputs&& other) noexcept;
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;
  ~RunOutputs();

  const std::vector<std::string>& names() const { return names_; }
  // The output called `name`, or nullptr.
  const OrtValue* find(std::string_view name) const;

 private:
  void release();
  std::vector<std::string> names_;
  std::vector<OrtValue*> values_;
};

// A float output read in place: valid while its RunOutputs lives.
struct F32View {
  std::vector<std::int64_t> shape;
  std::span<const float> data;
};

// Fails when the output is missing or not a 32-bit float tensor.
Result<F32View> read_f32_output(const RunOutputs& outputs, std::string_view name);

// One runtime session with the input and output names it reported at creation.
class ModelSession {
 public:
  ModelSession(OrtSession* session, std::vector<std::string> inputs,
               std::vector<std::string> outputs)
      : session_(session), input_names_(std::move(inputs)), output_names_(std::move(outputs)) {}
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;
  ~ModelSession();

  OrtSession* get() const { return session_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  OrtSession* session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Exclusive access to a LockedSession's model for the guard's lifetime.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&&) = delete;
  ~SessionGuard();
  // True when an earlier holder left by an exception.
  bool poisoned() const { return was_poisoned_; }
  ModelSession& session() { return session_; }

 private:
  friend class LockedSession;
  SessionGuard(std::unique_lock<std::mutex> lock, ModelSession& session, bool& poison_flag,
               bool was_poisoned);

  std::unique_lock<std::mutex> lock_;
  ModelSession& session_;
  bool& poison_flag_;
  bool was_poisoned_;
  int exceptions_at_entry_;
};

class LockedSession {
 public:
  explicit LockedSession(std::unique_ptr<ModelSession> session) : session_(std::move(session)) {}

  // Blocks until the session is free.
  SessionGuard lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::unique_ptr<ModelSession> session_;
};

using SharedSession = std::shared_ptr<LockedSession>;

// The text that adapters report for a poisoned session lock.
inline constexpr std::string_view kPoisonedLockMessage =
    "poisoned lock: another task failed inside";

// Creates a session from `model_path` with the provider policy MAX_EFFICIENCY
// (failure ignored), graph optimisation level 3 and, when given, the intra-op
// thread count. A missing file fails with "File at `{}` does not exist".
Result<SharedSession> create_session(const std::filesystem::path& model_path,
                                     std::optional<int> intra_op_threads = std::nullopt);

// The two halves of create_session, for a caller that treats a rejected
// setting differently from a model that does not load.
Result<SessionOptionsPtr> make_session_options(std::optional<int> intra_op_threads);
Result<SharedSession> create_session(const std::filesystem::path& model_path,
                                     SessionOptionsPtr options);

// Runs with the inputs by name in list order and requests every output. The
// caller holds the session's guard for the call and while reading the outputs.
Result<RunOutputs> run_session(ModelSession& session, RunInputs inputs);

}  // namespace tallowmere
