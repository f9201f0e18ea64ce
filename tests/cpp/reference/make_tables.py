#!/usr/bin/env python3
"""Writes the reference tables that test_objective_math_functions.cpp and
test_objective_dist.cpp compile in: math_functions.inc (mpmath at 50 digits) and
families.inc (scipy.stats, with mpmath where scipy's own accuracy is not
enough: incomplete gamma functions of huge shapes, gamma quantiles, CRPS
integrals and the negative-binomial size information).

Test-only; needs scipy and mpmath (pip install scipy mpmath); the tests
themselves read only the committed tables.
Run: python tests/cpp/reference/make_tables.py
"""
import math
import os

import mpmath as mp
import numpy as np
from scipy import special as sf, stats

mp.mp.dps = 50
HERE = os.path.dirname(os.path.abspath(__file__))


def f(v):
    return repr(float(v))


def m(v):
    return mp.mpf(float(v))


# ---- mathematical functions -------------------------------------------------------------------


def math_rows():
    rows = []

    def add(name, args, ref, extra=0.0):
        rows.append(" ".join([name] + [f(a) for a in args] + [f(ref), f(extra)]))

    for x in [-6.0, -3.5, -1.2, -0.5, -1e-5, 1e-300, 1e-8, 0.3, 0.8, 1.0, 1.2247, 1.3, 2.0, 3.7, 6.0, 10.0, 15.5,
              22.0, 26.0]:
        add("erfc", [x], mp.erfc(m(x)))
    for a in [0.1, 0.5, 1.0, 2.5, 9.9, 10.0, 30.0, 100.0, 1000.0, 9999.0, 10000.0, 20000.0, 1e5, 1e6]:
        for lam in [1e-3, 0.3, 0.5, 0.8, 0.97, 1.0, 1.01, 1.2, 2.0, 3.0, 10.0]:
            x = a * lam
            q = mp.gammainc(m(a), m(x), mp.inf, regularized=True)
            try:
                p = mp.gammainc(m(a), 0, m(x), regularized=True)
            except mp.libmp.libhyper.NoConvergence:
                p = 1 - q  # 50 digits leave enough for 1 - Q
            add("gamma_p", [a, x], p)
            add("gamma_q", [a, x], q)
    for x in [1e-300, 1e-10, 1e-3, 0.25, 0.4999, 0.5, 0.9, 0.99, 0.999999, 1.0, 1.000001, 1.01, 1.5, 1.99, 2.0,
              2.01, 2.5, 3.7, 9.99, 10.0, 12.5, 100.0, 1e5, 1e10, 1e300]:
        add("ln_gamma", [x], mp.loggamma(m(x)))
    for a, b in [(0.5, 0.5), (3.0, 2.0), (9.5, 0.5), (10.0, 0.5), (12.0, 7.0), (100.0, 1e-3), (1e4, 3.0),
                 (1e8, 1e8), (1e6, 0.5), (2.5, 1e5)]:
        ga, gab = mp.loggamma(m(a)), mp.loggamma(m(a) + m(b))
        add("ln_gamma_ratio", [a, b], gab - ga, abs(float(ga)) + abs(float(gab)))
    for x in [-40.0, -38.0, -20.0, -8.0, -3.0, -1.7320508, -1.0, -1e-3, 0.0, 0.5, 1.0, 1.7320508, 3.0, 8.0, 10.0]:
        add("ln_norm_cdf", [x], mp.log(mp.ncdf(m(x))))
    for p in [1e-300, 1e-100, 1e-10, 1e-4, 0.02, 0.02425, 0.1, 0.3, 0.49, 0.4999999, 0.5, 0.5000001, 0.51, 0.7,
              0.97, 0.97575, 0.975, 0.99, 0.999999, 1 - 1e-12]:
        start = mp.mpf(float(sf.ndtri(p)))
        ref = mp.findroot(lambda x: mp.ncdf(x) - m(p), start, tol=mp.mpf(10) ** -45)
        add("norm_ppf", [p], ref)
    for x in [1e-5, 0.1, 0.5, 1.0, 2.0, 5.0, 9.99, 10.0, 50.0, 1e4, 1e8]:
        add("digamma_minus_log", [x], mp.digamma(m(x)) - mp.log(m(x)))
        add("trigamma_minus_recip", [x], mp.psi(1, m(x)) - 1 / m(x))
    for mu, r, y in [(3.0, 2.0, 0.0), (3.0, 2.0, 7.0), (0.5, 100.0, 4.0), (1e3, 0.5, 10.0), (10.0, 1e6, 12.0),
                     (4.0, 1e-3, 0.0), (20.0, 5.0, 20.0), (1e4, 30.0, 9000.0)]:
        mu_, r_, y_ = m(mu), m(r), m(y)
        ref = mp.digamma(y_ + r_) - mp.digamma(r_) + mp.log(r_ / (r_ + mu_)) + (mu_ - y_) / (mu_ + r_)
        e = (y_ - mu_) / (mu_ + r_)
        fterm = mp.log((r_ + y_) / (mu_ + r_))
        mags = (abs(float(e)) + abs(float(fterm)) + abs(float(mp.digamma(r_ + y_) - mp.log(r_ + y_))) +
                abs(float(mp.digamma(r_) - mp.log(r_))))
        add("nb_size_score", [mu, r, y], ref, mags)
    return rows


# ---- families ----------------------------------------------------------------------------

NAMES = ["normal", "log_normal", "gamma", "poisson", "negative_binomial"]


def scipy_dist(fam, p1, p2):
    if fam == "normal":
        return stats.norm(loc=p1, scale=p2)
    if fam == "log_normal":
        return stats.lognorm(s=p2, scale=math.exp(p1))
    if fam == "gamma":
        return stats.gamma(a=p2, scale=p1 / p2)
    if fam == "poisson":
        return stats.poisson(p1)
    return stats.nbinom(n=p2, p=p2 / (p1 + p2))


def mp_cdf(fam, p1, p2, t):
    if fam == "normal":
        return mp.ncdf((t - m(p1)) / m(p2))
    if fam == "log_normal":
        return mp.ncdf((mp.log(t) - m(p1)) / m(p2)) if t > 0 else mp.mpf(0)
    return mp.gammainc(m(p2), 0, t * m(p2) / m(p1), regularized=True) if t > 0 else mp.mpf(0)


# scipy loses digits to cancellation for large shapes and sizes: the log
# density of these two families comes from mpmath.
def mp_gamma_logpdf(mean, k, x):
    kk, xx = m(k), m(x)
    b = xx * kk / m(mean)
    return kk * mp.log(b) - b - mp.loggamma(kk) - mp.log(xx)


def mp_nb_logpmf(mu, r, y):
    mu_, r_, y_ = m(mu), m(r), m(y)
    return (mp.loggamma(y_ + r_) - mp.loggamma(r_) - mp.loggamma(y_ + 1) + r_ * mp.log(r_ / (r_ + mu_)) +
            y_ * mp.log(mu_ / (r_ + mu_)))


def continuous_crps(fam, p1, p2, y):
    mp.mp.dps = 30
    d = scipy_dist(fam, p1, p2)
    lo, hi = float(d.ppf(1e-14)), float(d.ppf(1 - 1e-16))
    if fam != "normal":
        lo = 0.0
    pts = sorted({lo, min(max(y, lo), hi), float(d.ppf(0.01)), float(d.median()), float(d.ppf(0.99)), hi})
    pts = [mp.mpf(p) for p in pts]
    yy = m(y)
    val = mp.quad(lambda t: (mp_cdf(fam, p1, p2, t) - (1 if t >= yy else 0)) ** 2, pts)
    if y < float(pts[0]):
        val += pts[0] - yy
    if y > float(pts[-1]):
        val += yy - pts[-1]
    # above the top point the integrand is (1 - F)^2, below the bottom F^2: both below 1e-28
    mp.mp.dps = 50
    return val


def count_pmf_iter(fam, p1, p2):
    # exact recursion in mpmath from the mass at 0
    mu, r = m(p1), m(p2)
    if fam == "poisson":
        p = mp.exp(-mu)
        k = 0
        while True:
            yield k, p
            p = p * mu / (k + 1)
            k += 1
    else:
        p = mp.power(r / (r + mu), r)
        k = 0
        while True:
            yield k, p
            p = p * (k + r) / (k + 1) * mu / (mu + r)
            k += 1


def count_crps(fam, p1, p2, y):
    mp.mp.dps = 30
    yy = m(y)
    total = mp.mpf(0)
    if yy < 0:
        total += -yy
    cdf = mp.mpf(0)
    for k, p in count_pmf_iter(fam, p1, p2):
        cdf += p
        if yy <= k:
            total += (1 - cdf) ** 2
        elif yy >= k + 1:
            total += cdf ** 2
        else:
            frac = yy - k
            total += frac * cdf ** 2 + (1 - frac) * (1 - cdf) ** 2
        if k > p1 and k > y + 1 and 1 - cdf < mp.mpf(10) ** -25:
            break
    mp.mp.dps = 50
    return total


def nb_information(mu, r):
    # J = sum_j P(Y > j) / (r + j)^2 - mu / (r (mu + r)); I2 = r^2 J
    mp.mp.dps = 40
    cdf = mp.mpf(0)
    s = mp.mpf(0)
    rr = m(r)
    for k, p in count_pmf_iter("negative_binomial", mu, r):
        cdf += p
        s += (1 - cdf) / (rr + k) ** 2
        if k > mu and 1 - cdf < mp.mpf(10) ** -30:
            break
    j = s - m(mu) / (rr * (m(mu) + rr))
    val = rr * rr * j
    mp.mp.dps = 50
    return val


def gamma_quantile(m_, k, p):
    mp.mp.dps = 40
    kk = m(k)
    start = float(sf.gammaincinv(k, p))
    if start <= 0 or not math.isfinite(start):
        mp.mp.dps = 50
        return 0.0

    def err(u):  # in log space, from the smaller tail
        v = mp.exp(u)
        if p < 0.5:
            try:
                return mp.gammainc(kk, 0, v, regularized=True) - m(p)
            except mp.libmp.libhyper.NoConvergence:
                return (1 - mp.gammainc(kk, v, mp.inf, regularized=True)) - m(p)
        return (1 - m(p)) - mp.gammainc(kk, v, mp.inf, regularized=True)

    u0 = mp.log(start)
    lo, hi = u0 - mp.mpf("0.01"), u0 + mp.mpf("0.01")
    while err(lo) > 0:
        lo -= 1
    while err(hi) < 0:
        hi += 1
    for _ in range(140):  # bisection to about 40 digits
        mid = (lo + hi) / 2
        if err(mid) < 0:
            lo = mid
        else:
            hi = mid
    val = mp.exp(hi) * m(m_) / kk
    mp.mp.dps = 50
    return val


def family_rows():
    rows = []

    def add(kind, fam, p1, p2, x, ref):
        rows.append(f"{kind} {fam} {f(p1)} {f(p2)} {f(x)} {f(ref)}")

    continuous = [("normal", 1.5, 0.7), ("normal", -200.0, 30.0), ("log_normal", 0.3, 0.5),
                  ("log_normal", -2.0, 1.7), ("gamma", 2.0, 0.5), ("gamma", 3.0, 4.0), ("gamma", 0.01, 50.0),
                  ("gamma", 7.0, 2e4)]
    for fam, p1, p2 in continuous:
        d = scipy_dist(fam, p1, p2)
        for q in [1e-6, 0.05, 0.3, 0.5, 0.8, 0.99, 1 - 1e-9]:
            x = float(d.ppf(q))
            add("log_prob", fam, p1, p2, x, d.logpdf(x) if fam != "gamma" else mp_gamma_logpdf(p1, p2, x))
            add("cdf", fam, p1, p2, x, d.cdf(x) if fam != "gamma" else
                mp.gammainc(m(p2), 0, m(x) * m(p2) / m(p1), regularized=True))
        for y in [float(d.ppf(0.1)), float(d.median()), float(d.ppf(0.97))]:
            add("crps", fam, p1, p2, y, continuous_crps(fam, p1, p2, y))
        if fam != "gamma":
            for q in [1e-12, 0.01, 0.3, 0.5, 0.9, 0.999, 1 - 1e-10]:
                add("quantile", fam, p1, p2, q, d.ppf(q))
    for k in [0.001, 0.01, 0.1, 0.5, 1.0, 2.5, 10.0, 1000.0, 1e5, 1e6]:
        for q in [1e-10, 0.001, 0.3, 0.5, 0.9, 0.999999, 1 - 1e-12]:
            add("quantile", "gamma", 2.0, k, q, gamma_quantile(2.0, k, q))
    counts = [("poisson", 3.0, 0.0), ("poisson", 0.2, 0.0), ("poisson", 250.0, 0.0),
              ("negative_binomial", 3.0, 2.0), ("negative_binomial", 40.0, 0.7),
              ("negative_binomial", 5.0, 1e4)]
    for fam, p1, p2 in counts:
        d = scipy_dist(fam, p1, p2)
        for q in [0.01, 0.3, 0.5, 0.9, 0.999]:
            k = float(d.ppf(q))
            add("log_prob", fam, p1, p2, k, d.logpmf(k) if fam == "poisson" else mp_nb_logpmf(p1, p2, k))
            add("cdf", fam, p1, p2, k, d.cdf(k))
            add("quantile", fam, p1, p2, q, k)
        for y in [0.0, 1.0, 2.5, float(d.median()), float(d.ppf(0.95)) + 0.25]:
            add("crps", fam, p1, p2, y, count_crps(fam, p1, p2, y))
    for mu, r in [(3.0, 2.0), (0.5, 50.0), (200.0, 1.5), (1e4, 10.0), (3e4, 5.0)]:
        add("nb_information", "negative_binomial", mu, r, 0.0, nb_information(mu, r))
    return rows


def write_table(name, header, rows):
    # A raw string literal the tests #include, so that they read no file at
    # run time wherever the test binary runs.
    with open(os.path.join(HERE, name), "w") as out:
        out.write(f"// Written by make_tables.py; do not edit.\nR\"table(# {header}\n")
        out.write("\n".join(rows) + "\n)table\"\n")


def main():
    write_table("math_functions.inc", "function args... reference magnitude", math_rows())
    write_table("families.inc", "kind family p1 p2 x reference", family_rows())


if __name__ == "__main__":
    main()
