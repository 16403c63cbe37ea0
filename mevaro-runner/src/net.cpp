/*
 * Turns token rows into padded tensors, runs them through an ONNX Runtime session and copies the
 * float outputs into owned arrays. Rows are first gathered into flat row-major buffers, which a
 * run checks for size and wraps as tensors without copying. A mutex serialises the runs on one
 * network, and the results own their data, so they stay valid after the runtime's tensors are
 * released.
 */
#include "mevaro_runner/net.h"

#include <algorithm>
#include <limits>

#include <utility>

#include "internal.h"

namespace mevaro_runner::net {

using detail::check;
using detail::tensor_over;

std::string FloatArray::shape_text() const {
  return detail::dims_text({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)});
}

}  // namespace mevaro_runner::net

namespace mevaro_runner::detail {

Error shape_error(const char* name, const net::FloatArray& array, std::size_t rows, const std::string& what) {
  return Error::model(std::string(name) + " has shape " + array.shape_text() + " for " + std::to_string(rows) +
                      " rows" + what);
}

}  // namespace mevaro_runner::detail

namespace mevaro_runner::net {

namespace {

// Reads a float tensor with exactly two dimensions into an owned array.
Result<FloatArray> read_float_array(const OrtApi* ort, OrtValue* value, std::string_view name) {
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (auto r = check(ort, ort->GetTensorTypeAndShape(value, &raw)); !r.ok()) return std::move(r).error();
  // From here the holder releases the shape info on each return path; raw stays usable as a plain
  // view of it.
  onnx::OrtPtr<OrtTensorTypeAndShapeInfo> info(raw);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto r = check(ort, ort->GetTensorElementType(raw, &type)); !r.ok()) return std::move(r).error();
  // The C API hands out the data of any element type as a void pointer;
  // reading another type as float would give garbage or overrun the buffer.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return Error::ort("output " + std::string(name) + " has element type " +
                      std::to_string(static_cast<int>(type)) + ", expected float");
  }
  std::size_t rank = 0;
  if (auto r = check(ort, ort->GetDimensionsCount(raw, &rank)); !r.ok()) return std::move(r).error();
  std::vector<std::int64_t> dims(rank);
  if (auto r = check(ort, ort->GetDimensions(raw, dims.data(), rank)); !r.ok()) {
    return std::move(r).error();
  }
  if (rank != 2) {
    return Error::model(std::string(name) + ": shape " + detail::dims_text(dims) + " has " +
                        std::to_string(rank) + " dimensions, expected 2");
  }
  // The runtime's own element count is compared with the product of the dimensions, because it
  // later sets how many floats are copied.
  std::size_t count = 0;
  if (auto r = check(ort, ort->GetTensorShapeElementCount(raw, &count)); !r.ok()) {
    return std::move(r).error();
  }
  FloatArray out;
  out.rows = static_cast<std::size_t>(dims[0]);
  out.cols = static_cast<std::size_t>(dims[1]);
  // The signs are tested first, so a negative dimension, which the casts above turn into a huge
  // number, never reaches the product. A shape of [2, 3] must come with 6 values.
  if (dims[0] < 0 || dims[1] < 0 || out.rows * out.cols != count) {
    return Error::model(std::string(name) + ": shape " + detail::dims_text(dims) +
                        " does not match its " + std::to_string(count) + " values");
  }
  void* data = nullptr;
  if (auto r = check(ort, ort->GetTensorMutableData(value, &data)); !r.ok()) {
    return std::move(r).error();
  }
  const auto* floats = static_cast<const float*>(data);
  // The values are copied because data belongs to the tensor and goes away with it.
  out.values.assign(floats, floats + count);
  return out;
}

Error size_fault(std::string_view input) {
  return Error::model("input " + std::string(input) + " does not match the batch's shape");
}

}  // namespace

Result<FloatArray> output(const Outputs& outputs, std::string_view name) noexcept {
  return detail::guarded<FloatArray>([&]() -> Result<FloatArray> {
    // Names and values are parallel lists; the loop stops at the shorter one, and the first
    // matching name wins.
    for (std::size_t i = 0; i < outputs.names.size() && i < outputs.values.size(); ++i) {
      if (outputs.names[i] != name) continue;
      auto a = onnx::api();
      if (!a.ok()) return std::move(a).error();
      return read_float_array(*a, outputs.values[i].get(), name);
    }
    return Error::model("the graph has no output " + std::string(name));
  });
}

// A mutex cannot be moved, so it lives on the heap, and the session beside it; this lets a Net be
// moved into the model that owns it.
Net::Net(onnx::Session session)
    : session_(std::make_unique<onnx::Session>(std::move(session))),
      lock_(std::make_unique<std::mutex>()) {}

// Takes the inputs by value because the tensors are laid over their buffers, which must stay alive
// until the run has ended. The returned arrays follow the order of output_names, so callers can
// pick them by index.
Result<std::vector<FloatArray>> Net::run(Inputs in,
                                         const std::vector<std::string>& output_names) const noexcept {
  return detail::guarded<std::vector<FloatArray>>([&]() -> Result<std::vector<FloatArray>> {
    auto a = onnx::api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;

    // Buffer sizes are the caller's invariant; a mismatch would let ONNX
    // Runtime read past a buffer, so it stops here.
    const std::size_t cells = in.rows * in.width;
    if (in.input_ids.size() != cells) return size_fault("input_ids");
    if (in.attention_mask.size() != cells) return size_fault("attention_mask");
    // Positions and mask are both checked against rows times slots, and a mismatch in either is
    // reported under marker_pos.
    if (in.markers && (in.markers->pos.size() != in.rows * in.markers->slots ||
                       in.markers->mask.size() != in.rows * in.markers->slots)) {
      return size_fault("marker_pos");
    }
    if (in.qtype && in.qtype->size() != in.rows) return size_fault("qtype");

    auto memory = detail::cpu_memory(ort);
    if (!memory.ok()) return std::move(memory).error();

    const auto rows = static_cast<std::int64_t>(in.rows);
    const auto width = static_cast<std::int64_t>(in.width);
    std::vector<const char*> names;
    std::vector<onnx::OrtPtr<OrtValue>> tensors;
    // Appends name and tensor together and only on success, so the two lists stay aligned; the
    // runtime pairs them by index.
    auto add = [&](const char* name, Result<onnx::OrtPtr<OrtValue>> t) -> Result<void> {
      if (!t.ok()) return std::move(t).error();
      names.push_back(name);
      tensors.push_back(std::move(t).value());
      return {};
    };
    const auto i64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    if (auto r = add("input_ids", tensor_over(ort, memory->get(), in.input_ids, {rows, width}, i64)); !r.ok()) {
      return std::move(r).error();
    }
    if (auto r = add("attention_mask", tensor_over(ort, memory->get(), in.attention_mask, {rows, width}, i64));
        !r.ok()) {
      return std::move(r).error();
    }
    // Markers and qtype are passed just when the batch has them, so a graph that takes only ids
    // and mask gets exactly those two.
    if (in.markers) {
      const auto slots = static_cast<std::int64_t>(in.markers->slots);
      if (auto r = add("marker_pos", tensor_over(ort, memory->get(), in.markers->pos, {rows, slots}, i64));
          !r.ok()) {
        return std::move(r).error();
      }
      if (auto r = add("marker_mask", tensor_over(ort, memory->get(), in.markers->mask, {rows, slots},
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL));
          !r.ok()) {
        return std::move(r).error();
      }
    }
    if (in.qtype) {
      if (auto r = add("qtype", tensor_over(ort, memory->get(), *in.qtype, {rows}, i64)); !r.ok()) {
        return std::move(r).error();
      }
    }
    // These are borrowed pointers; tensors keeps ownership and must outlive the run.
    std::vector<const OrtValue*> inputs;
    for (const auto& t : tensors) inputs.push_back(t.get());

    // Everything that can allocate is prepared before the lock.
    const auto& all = session_->output_names();
    std::vector<const char*> wanted;
    for (const auto& n : all) wanted.push_back(n.c_str());
    // A null entry asks the runtime to allocate that output itself.
    std::vector<OrtValue*> produced(all.size(), nullptr);
    Outputs outputs;
    outputs.names = all;
    // With the space reserved, taking over the produced values under the lock does not reallocate,
    // which could throw and leave raw values without an owner.
    outputs.values.reserve(all.size());

    std::vector<FloatArray> result;
    result.reserve(output_names.size());
    {
      std::lock_guard<std::mutex> guard(*lock_);
      OrtStatus* status = ort->Run(session_->get(), nullptr, names.data(), inputs.data(), inputs.size(),
                                   wanted.data(), wanted.size(), produced.data());
      // Ownership is taken before the status is looked at, so values produced by a failed run are
      // released too.
      for (OrtValue* v : produced) outputs.values.emplace_back(v);
      if (auto r = check(ort, status); !r.ok()) return std::move(r).error();
      for (const auto& name : output_names) {
        auto array = output(outputs, name);
        if (!array.ok()) return std::move(array).error();
        result.push_back(std::move(array).value());
      }
    }
    return result;
  });
}

Result<Inputs> batch_inputs(const std::vector<BatchRow>& rows, std::size_t min_width, std::int64_t pad,
                            std::optional<std::uint64_t> min_markers) noexcept {
  return detail::guarded<Inputs>([&]() -> Result<Inputs> {
    const std::size_t r = rows.size();
    std::size_t width = min_width;
    std::size_t longest_markers = 0;
    for (const BatchRow& row : rows) {
      // Width is the longest row or min_width, whichever is larger: rows of 5 and 12 ids with a
      // minimum of 8 give 12.
      width = std::max(width, row.ids->size());
      if (row.markers) longest_markers = std::max(longest_markers, row.markers->size());
    }
    Inputs in;
    in.rows = r;
    in.width = width;
    // Cells start as pad with mask 0, and real ids overwrite them from the left, so shorter rows
    // are padded on the right.
    in.input_ids.assign(r * width, pad);
    in.attention_mask.assign(r * width, 0);
    for (std::size_t j = 0; j < r; ++j) {
      const auto& ids = *rows[j].ids;
      for (std::size_t c = 0; c < ids.size(); ++c) {
        // Cells are row-major: at width 8, column 2 of row 1 lands in cell 10.
        in.input_ids[j * width + c] = static_cast<std::int64_t>(ids[c]);
        in.attention_mask[j * width + c] = 1;
      }
    }
    // Without min_markers the batch carries neither markers nor qtype, and those fields of its
    // rows are ignored.
    if (!min_markers) return in;
    // There are at least min_markers slots even when no row has that many markers; the lists
    // themselves are never cut.
    const std::uint64_t slots = std::max<std::uint64_t>(longest_markers, *min_markers);
    // min_markers comes from the config unbounded; rows x slots must not
    // wrap, or the slots would be filled through a buffer of the wrapped size.
    if (slots != 0 && (slots > std::numeric_limits<std::size_t>::max() ||
                       r > std::numeric_limits<std::size_t>::max() / slots)) {
      return Error::model("a batch of " + std::to_string(r) + " rows cannot hold " + std::to_string(slots) +
                          " marker slots");
    }
    Inputs::Markers m;
    m.slots = static_cast<std::size_t>(slots);
    // Unused slots keep position 0, which is also a valid token position, so the mask alone tells
    // them apart.
    m.pos.assign(r * m.slots, 0);
    m.mask.assign(r * m.slots, 0);
    std::vector<std::int64_t> qtype;
    qtype.reserve(r);
    for (std::size_t j = 0; j < r; ++j) {
      // A row without a marker list keeps its slots masked out. A row with markers 3 and 7 in 4
      // slots gets positions 3, 7, 0, 0 and mask 1, 1, 0, 0.
      if (rows[j].markers) {
        const auto& markers = *rows[j].markers;
        for (std::size_t k = 0; k < markers.size(); ++k) {
          m.pos[j * m.slots + k] = static_cast<std::int64_t>(markers[k]);
          m.mask[j * m.slots + k] = 1;
        }
      }
      qtype.push_back(rows[j].qtype);
    }
    in.markers = std::move(m);
    in.qtype = std::move(qtype);
    return in;
  });
}

Result<onnx::Session> session(const engine::ModelFiles& files, engine::Device device,
                              std::optional<std::size_t> threads) noexcept {
  return detail::guarded<onnx::Session>([&]() -> Result<onnx::Session> {
    // Metal is refused before the model file is opened.
    if (device == engine::Device::Metal) return Error::model("this build of mevaro has no MLX support");
    return onnx::session(files.model, device, threads);
  });
}

Result<Net> load(const engine::ModelFiles& files, engine::Device device,
                 std::optional<std::size_t> threads) noexcept {
  return detail::guarded<Net>([&]() -> Result<Net> {
    auto s = session(files, device, threads);
    if (!s.ok()) return std::move(s).error();
    return Net(std::move(s).value());
  });
}

}  // namespace mevaro_runner::net
