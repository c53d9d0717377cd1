#include <memory>
#include <vector>

#include "core/parallel.h"
#include "core/tone.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// Renders every block of x of at most held_limit samples that is not held
// yet, on up to t threads, and holds it.
void hold_short(Signal& x, unsigned t) {
    std::vector<std::size_t> todo;
    std::vector<std::unique_ptr<double[]>> held;
    for (std::size_t k = 0; k < x.blocks.size(); ++k) {
        const Block& b = x.blocks[k];
        if (!b.samples && b.size > 0 && b.size <= held_limit) {
            held.emplace_back(new double[static_cast<std::size_t>(b.size)]);
            todo.push_back(k);
        }
    }
    // Each block rendered from its tone on one thread, then held.
    parallel(t, todo.size(), [&](std::size_t j) {
        const Block& b = x.blocks[todo[j]];
        render(b, 0, {held[j].get(), static_cast<std::size_t>(b.size)});
        return true;
    });
    for (std::size_t j = 0; j < todo.size(); ++j)
        x.blocks[todo[j]].samples = std::move(held[j]);
}

} // namespace

std::optional<Signal> finished(Signal x, std::int32_t count, std::int32_t& ns, unsigned t) {
    hold_short(x, t);
    ns = count;
    return x;
}

} // namespace dtmfgen
