"""A short tour of _zelnar_core on a small protein-like sample.

The sample is an ideal alpha-helix backbone (N, CA and C of 12 residues)
followed by a benzene ring (six carbons) lying beside it.
"""

import math

import _zelnar_core as zc


def helix_backbone(residues=12):
    # Ideal alpha helix: 100 degrees and 1.5 A rise per residue; the three
    # backbone atoms sit at different radii and phases around the axis.
    atoms = []
    for k in range(residues):
        for name, radius, phase, lift in (("N", 1.55, -28.0, -0.8), ("CA", 2.3, 0.0, 0.0), ("C", 1.65, 28.0, 0.85)):
            theta = math.radians(100.0 * k + phase)
            atoms.append((f"{name}{k + 1}", (radius * math.cos(theta), radius * math.sin(theta), 1.5 * k + lift)))
    return atoms


def benzene(center=(8.0, 0.0, 9.0), bond=1.39):
    # A flat ring tilted 30 degrees about the x axis.
    tilt = math.radians(30.0)
    ring = []
    for k in range(6):
        a = math.radians(60.0 * k)
        x, y = bond * math.cos(a), bond * math.sin(a)
        ring.append((f"CZ{k + 1}", (center[0] + x, center[1] + y * math.cos(tilt), center[2] + y * math.sin(tilt))))
    return ring


def main():
    atoms = helix_backbone() + benzene()
    names = [name for name, _ in atoms]
    coords = [list(xyz) for _, xyz in atoms]
    index = {name: i for i, name in enumerate(names)}
    helix = coords[: index["CZ1"]]
    ring = coords[index["CZ1"] :]

    print(f"sample: {len(coords)} atoms ({len(helix)} backbone, {len(ring)} ring)\n")

    d = zc.distance(coords[index["CA1"]], coords[index["CA2"]])
    print(f"distance CA1-CA2               {d:8.4f} A")
    d = zc.distance(coords[index["CA1"]], coords[index["CA5"]])
    print(f"distance CA1-CA5 (one turn)    {d:8.4f} A")

    a = zc.angle(coords[index["N2"]], coords[index["CA2"]], coords[index["C2"]])
    print(f"angle N2-CA2-C2                {a:8.3f} deg")
    a = zc.angle(coords[index["CA1"]], coords[index["CA2"]], coords[index["CA3"]])
    print(f"angle CA1-CA2-CA3              {a:8.3f} deg")

    c = zc.centroid(helix)
    print(f"centroid of the backbone       ({c[0]:.3f}, {c[1]:.3f}, {c[2]:.3f})")

    normal, rms = zc.plane_fit(ring)
    print(f"plane_fit of the ring          normal ({normal[0]:.4f}, {normal[1]:.4f}, {normal[2]:.4f}), rms {rms:.2e} A")
    normal_h, rms_h = zc.plane_fit(helix)
    print(f"plane_fit of the backbone      normal ({normal_h[0]:.4f}, {normal_h[1]:.4f}, {normal_h[2]:.4f}), rms {rms_h:.3f} A")
    print(f"plane_normal of the ring       {tuple(round(x, 4) for x in zc.plane_normal(ring))}")

    ring_center = zc.centroid(ring)
    off = zc.point_plane_offset(coords[index["CA12"]], ring_center, normal)
    print(f"CA12 offset within ring plane  {off:8.4f} A from the ring centre")

    pairs = zc.neighbor_pairs(coords, 3.0)
    print(f"\nneighbor_pairs(cutoff 3.0 A)   {len(pairs)} pairs; the five shortest:")
    for i, j, dist in sorted(pairs, key=lambda p: p[2])[:5]:
        print(f"    {names[i]:>5} - {names[j]:<5} {dist:.4f} A")

    start, end = coords[index["CA1"]], coords[index["CA12"]]
    blocked = zc.is_occluded(start, end, coords, [index["CA1"], index["CA12"]], radius=1.2)
    print(f"\nline CA1 -> CA12 blocked by an atom (radius 1.2 A)?       {blocked}")
    far = [ring_center[0], ring_center[1], ring_center[2] + 5.0]
    blocked = zc.is_occluded(ring_center, far, coords, ignore_indices=range(index["CZ1"], len(coords)))
    print(f"line from the ring centre along +z blocked (ring ignored)? {blocked}")


if __name__ == "__main__":
    main()
