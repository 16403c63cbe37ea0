/*
 * Builds the part of a model that its family shares with others: calibration, tokenizer and an
 * opened network. Loading goes from the cheap checks to the costly ones, so a bad config value
 * ends it before the assets are read, and a bad asset before the session is opened.
 */
#include "mevaro_runner/loaded.h"

#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"

namespace mevaro_runner::loaded {

Result<Assets> load_assets(const engine::ModelFiles& files) noexcept {
  auto calibration = onnx::load_calibration(files.calibration);
  if (!calibration.ok()) return std::move(calibration).error();
  auto tokenizer = onnx::load_tokenizer(files.tokenizer);
  if (!tokenizer.ok()) return std::move(tokenizer).error();
  return detail::guarded<Assets>([&]() -> Result<Assets> {
    return Assets{std::move(calibration).value(), std::move(tokenizer).value()};
  });
}

Core::Core(Assets assets, net::Net net, std::uint64_t seq_multiple) noexcept
    : assets_(std::move(assets)), net_(std::move(net)), seq_multiple_(seq_multiple) {}

Result<Core> Core::load(const engine::ModelFiles& files, ConfigChecks checks, const OpenSession& session,
                        const Contract* contract) noexcept {
  return detail::guarded<Core>([&]() -> Result<Core> {
    if (!checks.layout.ok()) return detail::path_error(files.config, checks.layout.error().to_string());
    // An absent multiple compares unequal to zero and passes here; it becomes 1 further down.
    if (checks.seq_multiple == std::uint64_t{0}) {
      return detail::path_error(files.config, mevaro_decision::config::kSeqMultipleNotPositive);
    }
    auto assets = load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    return open(std::move(assets).value(), session, contract, checks.seq_multiple.value_or(1));
  });
}

Result<Core> Core::open(Assets assets, const OpenSession& session, const Contract* contract,
                        std::uint64_t seq_multiple) noexcept {
  return detail::guarded<Core>([&]() -> Result<Core> {
    auto s = session();
    if (!s.ok()) return std::move(s).error();
    // The session moves into the Net first, so the contract check reaches it through with_session.
    net::Net net(std::move(s).value());
    // A null contract skips the check of the graph's input and output names, as the gliclass
    // family does.
    if (contract != nullptr) {
      auto c = net.with_session([&](const onnx::Session& opened) {
        return detail::check_contract(opened, contract->name, contract->inputs, contract->output);
      });
      if (!c.ok()) return std::move(c).error();
    }
    return Core(std::move(assets), std::move(net), seq_multiple);
  });
}

}  // namespace mevaro_runner::loaded
