#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/tone.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// The keypad row by row, with the frequencies of its rows and columns.
constexpr std::string_view keypad = "123A456B789C*0#D";
constexpr double rows[4] = {697, 770, 852, 941};
constexpr double cols[4] = {1209, 1336, 1477, 1633};

} // namespace

double dtmf_a(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : rows[k / 4];
}

double dtmf_b(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : cols[k % 4];
}

std::int32_t dvojton(std::span<double> b, std::int32_t p, double fa, double fb, std::int32_t size) {
    if (size <= 0)
        return p;
    dvojton_piece(fa, fb, size, 0,
                  b.subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(size)));
    return p + size;
}

std::optional<Signal> vytoc(const char* cislo, std::int32_t& ns, double dlzka, double pauza) {
    ns = 0;
    const std::size_t n = std::strlen(cislo);
    const auto ton_n = vzorky(dlzka);
    const auto ticho_n = vzorky(pauza);
    const auto count = ton_n && ticho_n ? vytoc_count(n, *ton_n, *ticho_n) : std::nullopt;
    if (!count)
        return std::nullopt;
    const std::int32_t ton = *ton_n;
    const std::int32_t ticho = *ticho_n;

    // Every burst of one key is the same samples (the phase and the envelope
    // restart with it): one block per key. A non-key's burst is silence.
    Signal x;
    std::array<std::int32_t, 256> block{};
    block.fill(silent);
    x.runs.reserve(2 * n + 1);
    for (std::size_t cifra = 0; cifra < n; ++cifra) {
        const char c = cislo[cifra];
        if (ton == 0 || dtmf_a(c) == 0) {
            add_silence(x, ton + ticho); // the sum fits: it was counted
            continue;
        }
        std::int32_t& k = block[static_cast<unsigned char>(c)];
        if (k == silent) {
            k = static_cast<std::int32_t>(x.blocks.size());
            x.blocks.push_back({nullptr, ton, {true, dtmf_a(c), dtmf_b(c)}});
        }
        x.runs.push_back({k, ton});
        add_silence(x, ticho);
    }
    add_silence(x, spare);
    ns = *count;
    return x;
}

} // namespace dtmfgen
