/*
 * Holds four colour components as given, without clamping; a default colour is all zeros, so it is
 * transparent black.
 */
#pragma once

namespace quenlet {

// An RGBA colour with components from 0.0 to 1.0.
class Color {
public:
    Color() = default;
    Color(double red, double green, double blue, double alpha) : red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    double red() const { return red_; }
    double green() const { return green_; }
    double blue() const { return blue_; }
    double alpha() const { return alpha_; }
    // Any alpha of 1.0 or more counts as opaque, so 1.2 does too.
    bool isOpaque() const { return alpha_ >= 1.0; }

    bool operator==(const Color&) const = default;

private:
    double red_ = 0, green_ = 0, blue_ = 0, alpha_ = 0;
};

}  // namespace quenlet
