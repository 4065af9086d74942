"""Medians, ranges and fixed-width tables for the report."""

import statistics


def spread(values):
    """min, median, max."""
    return min(values), statistics.median(values), max(values)


def f(x, digits=2):
    return f"{x:.{digits}f}"


def min_med_max(values, digits=2, scale=1.0):
    return " / ".join(f(v * scale, digits) for v in spread(values))


class Table:
    """Columns of fixed width, one space apart: a negative width aligns left,
    as printf's %-Ns does. INDENT goes before every line."""

    def __init__(self, *columns, indent=""):
        self.columns = columns  # (title, width) pairs
        self.indent = indent
        self.lines = [self.row(*(title for title, _ in columns))]

    def row(self, *values):
        cells = []
        for (_, width), value in zip(self.columns, values):
            text = str(value)
            cells.append(text.ljust(-width) if width < 0 else text.rjust(width))
        return self.indent + " ".join(cells)

    def add(self, *values):
        self.lines.append(self.row(*values))

    def text(self):
        return "\n".join(self.lines)
