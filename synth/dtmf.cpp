#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "synth/extended.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// Phase step of a burst, 1.4240363287547277e-4: 6.28 rounded to single
// precision (6.2800002098083496), divided by 44100 in double.
constexpr double fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E45E45E4});

// The keypad row by row, with the frequencies of its rows and columns.
constexpr std::string_view keypad = "123A456B789C*0#D";
constexpr double rows[4] = {697, 770, 852, 941};
constexpr double cols[4] = {1209, 1336, 1477, 1633};

// Length of each ramp, in samples.
constexpr std::int32_t ramp = 30;

} // namespace

double dtmf_a(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : rows[k / 4];
}

double dtmf_b(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : cols[k % 4];
}

void dvojton_piece(double fa, double fb, std::int32_t dlzka, std::int64_t a,
                   std::span<double> out) {
    double foo = phase_at(fooinc, static_cast<std::uint64_t>(a));
    auto i = static_cast<std::int32_t>(a); // a < dlzka, a signed 32-bit count
    for (double& s : out) {
        double h = 1;
        if (i < ramp)
            h = i / double{ramp};
        else if (i > dlzka - ramp)
            h = (dlzka - i) / double{ramp};
        // Sum and products in extended precision, rounded once on the store.
        s = ext::burst(std::sin(foo * fb), std::sin(foo * fa), h);
        ++i;
        foo += fooinc;
    }
}

std::int32_t dvojton(std::span<double> b, std::int32_t p, double fa, double fb,
                     std::int32_t dlzka) {
    if (dlzka <= 0)
        return p;
    dvojton_piece(fa, fb, dlzka, 0,
                  b.subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(dlzka)));
    return p + dlzka;
}

std::optional<Signal> vytoc(const char* cislo, std::int32_t& ns, double dlzka, double pauza) {
    ns = 0;
    const std::size_t n = std::strlen(cislo);
    const auto count = vytoc_ns(n, dlzka, pauza);
    if (!count)
        return std::nullopt;
    const std::int32_t ton = *vzorky(dlzka);
    const std::int32_t ticho = *vzorky(pauza);

    // Every burst of one key is the same samples (the phase and the envelope
    // restart with it): one block per key. A non-key's burst is silence.
    Signal x;
    std::array<std::int32_t, 256> block{};
    block.fill(silent);
    try {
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
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!hold_short(x))
        return std::nullopt;
    ns = *count;
    return x;
}

} // namespace dtmfgen
