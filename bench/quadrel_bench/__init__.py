"""quadrel's benchmark driver: scenarios measure quadrel, its peers and
their floors in one run; the report prints the table, checks the targets,
draws the chart and writes the results. Run it with

    cd bench && ../.venv/bin/python -m quadrel_bench [--quick] [--only NAME ...]

Importing this package imports and prints nothing.
"""
