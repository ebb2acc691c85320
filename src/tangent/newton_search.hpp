// Safeguarded Newton iteration for a fixed point of a plane map P, given
// a function that returns the residual F = P(x) - x and (on request) the
// tangent map DP at x:
//   bool residual_at(double R, double Z, double& FR, double& FZ, double* DPm);
// (DPm may be null when only the residual is needed; false: not defined).
//
// Steps are capped at the trust radius (8 cells of the grid, at least
// 0.5 mm, around the seed; the cap then follows the accepted step lengths)
// and accepted only when the residual falls: the Newton step halved up to
// 12 times, then Levenberg-Marquardt steps of growing damping, then the
// residual direction. The search ends when the residual is below tol.
#pragma once

#include <algorithm>
#include <cmath>

namespace quix {

// Levenberg-Marquardt step for the Jacobian J: (J^T J + mu^2 I) d = -J^T F.
inline bool levenberg_marquardt_step(double J11, double J12, double J21, double J22, double mu,
                                     double FR, double FZ, double& dR, double& dZ) {
    const double A11 = J11 * J11 + J21 * J21 + mu * mu;
    const double A22 = J12 * J12 + J22 * J22 + mu * mu;
    const double A12 = J11 * J12 + J21 * J22;
    const double g1 = J11 * FR + J21 * FZ;
    const double g2 = J12 * FR + J22 * FZ;
    const double D = A11 * A22 - A12 * A12;
    if (!std::isfinite(D) || std::fabs(D) < 1e-300) return false;
    dR = -(A22 * g1 - A12 * g2) / D;
    dZ = -(A11 * g2 - A12 * g1) / D;
    return std::isfinite(dR) && std::isfinite(dZ);
}

// A search direction (dR, dZ) shortened to at most `cap`; n its length.
// False for a direction of zero or non-finite length.
inline bool cap_step(double& dR, double& dZ, double cap, double& n) {
    n = std::sqrt(dR * dR + dZ * dZ);
    if (!std::isfinite(n) || n <= 0) return false;
    if (n > cap) {
        const double f = cap / std::max(n, 1e-300);
        dR = dR * f;
        dZ = dZ * f;
        n = cap;
    }
    return true;
}

class NewtonSearch {
public:
    // h_min: the smaller grid spacing.
    NewtonSearch(double R0, double Z0, double h_min) : R0_(R0), Z0_(Z0), h_min_(h_min) {
        r_max_ = std::max(8 * h_min_, 5e-4);
        cap_ = r_max_;
    }

    // Runs from the seed; true on convergence with (R, Z) the point and DPm
    // its tangent map. residual receives |F| of every accepted iterate (it
    // keeps the caller's value when none was formed).
    template <class Residual>
    bool run(Residual&& residual_at, int max_iter, double tol, double& R, double& Z,
             double& residual, double DPm[4]) {
        R = R0_;
        Z = Z0_;
        double M[4];
        for (int it = 0; it < max_iter; ++it) {
            double FR, FZ;
            if (!residual_at(R, Z, FR, FZ, M)) break;
            const double r = std::sqrt(FR * FR + FZ * FZ);
            residual = r;
            if (r < tol) {
                std::copy(M, M + 4, DPm);
                return true;
            }
            J11_ = M[0] - 1;
            J12_ = M[1];
            J21_ = M[2];
            J22_ = M[3] - 1;
            const double det = J22_ * J11_ - J12_ * J21_;
            R_ = R;
            Z_ = Z;
            best_ = r;
            bool accepted = false;
            if (std::fabs(det) >= 1e-20) {
                const double dR = -(J22_ * FR - J12_ * FZ) / det;
                const double dZ = -(J11_ * FZ - J21_ * FR) / det;
                accepted = try_step(residual_at, dR, dZ);
            }
            if (!accepted) {
                const double s = std::max(
                    1.0, std::sqrt(J11_ * J11_ + J12_ * J12_ + J21_ * J21_ + J22_ * J22_));
                static const double lambdas[] = {1e-10, 1e-8, 1e-6, 1e-4, 0.01, 1, 100};
                for (double lambda : lambdas) {
                    double dR, dZ;
                    if (damped_step(lambda * s, FR, FZ, dR, dZ) &&
                        try_step(residual_at, dR, dZ)) {
                        accepted = true;
                        break;
                    }
                }
            }
            if (!accepted) accepted = try_step(residual_at, FR, FZ);
            if (!accepted) break;
            R = pend_R_;
            Z = pend_Z_;
            residual = best_;
            cap_ = std::min(r_max_, std::max(2 * accepted_len_, 2 * h_min_));
        }
        return false;
    }

private:
    // Backtracking along (dR, dZ) from the current iterate, the step capped at
    // cap_ and every candidate kept within r_max_ of the seed. On acceptance
    // the candidate is pending and best_ is its residual.
    template <class Residual>
    bool try_step(Residual&& residual_at, double dR, double dZ) {
        double n;
        if (!cap_step(dR, dZ, cap_, n)) return false;
        double alpha = 1.0;
        for (int i = 0; i < 12; ++i, alpha *= 0.5) {
            const double cR = R_ + alpha * dR;
            const double cZ = Z_ + alpha * dZ;
            const double eR = cR - R0_, eZ = cZ - Z0_;
            if (std::sqrt(eR * eR + eZ * eZ) > r_max_) continue;
            double FR, FZ;
            if (!residual_at(cR, cZ, FR, FZ, nullptr)) continue;
            const double rn = std::sqrt(FR * FR + FZ * FZ);
            if (std::isfinite(rn) && rn < best_) {
                pend_R_ = cR;
                pend_Z_ = cZ;
                best_ = rn;
                accepted_len_ = n * alpha;
                return true;
            }
        }
        return false;
    }

    bool damped_step(double mu, double FR, double FZ, double& dR, double& dZ) const {
        return levenberg_marquardt_step(J11_, J12_, J21_, J22_, mu, FR, FZ, dR, dZ);
    }

    double R0_, Z0_, h_min_, r_max_, cap_;
    double R_ = 0, Z_ = 0;                    // current iterate
    double J11_ = 0, J12_ = 0, J21_ = 0, J22_ = 0;
    double best_ = 0;                         // best residual of this iteration
    double pend_R_ = 0, pend_Z_ = 0, accepted_len_ = 0;
};

// NewtonSearch::run as a machine that asks for one residual at a time, so
// that several searches can share the work of tracing their maps (the lane
// kernel of the fixed-point search). The same steps, candidates, tests and
// results as NewtonSearch, in the same order.
class NewtonMachine {
public:
    void reset(double R0, double Z0, double h_min, int max_iter, double tol, double residual) {
        R0_ = R0;
        Z0_ = Z0;
        h_min_ = h_min;
        r_max_ = std::max(8 * h_min_, 5e-4);
        cap_ = r_max_;
        max_iter_ = max_iter;
        tol_ = tol;
        this->residual = residual;
        converged = false;
        R = R0;
        Z = Z0;
        it_ = 0;
        start_iteration();
    }

    // The point to evaluate next and whether its tangent map is needed;
    // false once the search has ended.
    bool request(double& r, double& z, bool& need_dpm) const {
        if (phase_ == DONE) return false;
        r = qR_;
        z = qZ_;
        need_dpm = phase_ == ITERATE;
        return true;
    }

    // The residual at the requested point (ok false: not defined there).
    void deliver(bool ok, double FR, double FZ, const double* M) {
        if (phase_ == ITERATE) {
            if (!ok) return end();
            const double r = std::sqrt(FR * FR + FZ * FZ);
            residual = r;
            if (r < tol_) {
                std::copy(M, M + 4, DPm);
                converged = true;
                return end();
            }
            J11_ = M[0] - 1;
            J12_ = M[1];
            J21_ = M[2];
            J22_ = M[3] - 1;
            det_ = J22_ * J11_ - J12_ * J21_;
            R_ = R;
            Z_ = Z;
            best_ = r;
            FR_ = FR;
            FZ_ = FZ;
            stage_ = -1;  // the Newton step, if the Jacobian is regular
            if (std::fabs(det_) >= 1e-20) {
                const double dR = -(J22_ * FR - J12_ * FZ) / det_;
                const double dZ = -(J11_ * FZ - J21_ * FR) / det_;
                if (begin_direction(dR, dZ)) return;
            }
            return next_stage();
        }
        // a trial point of the current direction
        if (ok) {
            const double rn = std::sqrt(FR * FR + FZ * FZ);
            if (std::isfinite(rn) && rn < best_) {
                best_ = rn;
                accepted_len_ = n_ * alpha_;
                R = qR_;
                Z = qZ_;
                residual = best_;
                cap_ = std::min(r_max_, std::max(2 * accepted_len_, 2 * h_min_));
                ++it_;
                return start_iteration();
            }
        }
        ++i_;
        alpha_ *= 0.5;
        if (next_candidate()) return;
        next_stage();
    }

    bool converged = false;
    double R = 0, Z = 0, residual = 0;
    double DPm[4] = {0, 0, 0, 0};

private:
    enum Phase { ITERATE, TRY, DONE };
    static constexpr double LAMBDAS[7] = {1e-10, 1e-8, 1e-6, 1e-4, 0.01, 1, 100};

    void end() { phase_ = DONE; }

    void start_iteration() {
        if (it_ >= max_iter_) return end();
        phase_ = ITERATE;
        qR_ = R;
        qZ_ = Z;
    }

    // The damped steps in order of growing damping, then the residual
    // direction; the search ends when none is accepted.
    void next_stage() {
        for (;;) {
            ++stage_;
            if (stage_ == 0)
                s_ = std::max(1.0, std::sqrt(J11_ * J11_ + J12_ * J12_ + J21_ * J21_ +
                                             J22_ * J22_));
            if (stage_ < 7) {
                double dR, dZ;
                if (damped_step(LAMBDAS[stage_] * s_, FR_, FZ_, dR, dZ) &&
                    begin_direction(dR, dZ))
                    return;
                continue;
            }
            if (stage_ == 7 && begin_direction(FR_, FZ_)) return;
            return end();
        }
    }

    bool begin_direction(double dR, double dZ) {
        double n;
        if (!cap_step(dR, dZ, cap_, n)) return false;
        dR_ = dR;
        dZ_ = dZ;
        n_ = n;
        alpha_ = 1.0;
        i_ = 0;
        return next_candidate();
    }

    // The next trial point within r_max_ of the seed, halving alpha.
    bool next_candidate() {
        for (; i_ < 12; ++i_, alpha_ *= 0.5) {
            const double cR = R_ + alpha_ * dR_;
            const double cZ = Z_ + alpha_ * dZ_;
            const double eR = cR - R0_, eZ = cZ - Z0_;
            if (std::sqrt(eR * eR + eZ * eZ) > r_max_) continue;
            phase_ = TRY;
            qR_ = cR;
            qZ_ = cZ;
            return true;
        }
        return false;
    }

    bool damped_step(double mu, double FR, double FZ, double& dR, double& dZ) const {
        return levenberg_marquardt_step(J11_, J12_, J21_, J22_, mu, FR, FZ, dR, dZ);
    }

    Phase phase_ = DONE;
    double R0_ = 0, Z0_ = 0, h_min_ = 0, r_max_ = 0, cap_ = 0, tol_ = 0;
    int max_iter_ = 0, it_ = 0;
    double qR_ = 0, qZ_ = 0;                           // the point asked for
    double R_ = 0, Z_ = 0, FR_ = 0, FZ_ = 0, best_ = 0;  // this iteration
    double J11_ = 0, J12_ = 0, J21_ = 0, J22_ = 0, det_ = 0, s_ = 0;
    int stage_ = 0;                                     // -1 Newton, 0..6 damped, 7 residual
    double dR_ = 0, dZ_ = 0, n_ = 0, alpha_ = 1.0, accepted_len_ = 0;
    int i_ = 0;
};

}  // namespace quix
