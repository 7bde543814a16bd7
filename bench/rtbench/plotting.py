# SPDX-License-Identifier: MIT
"""matplotlib for the tools that draw, loaded to draw into files only."""

# What drawing needs beyond Python: {module: Debian package}.
MODULES = {"matplotlib": "python3-matplotlib"}


def pyplot():
    """matplotlib.pyplot, drawing to files only (the Agg back end)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt
