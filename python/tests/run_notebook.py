"""Executes a notebook with nbclient, as a test: every cell must run
without error. Writes the executed copy (with its outputs) to the second
path."""

import sys

import nbclient
import nbformat

source, executed = sys.argv[1], sys.argv[2]
nb = nbformat.read(source, as_version=4)
client = nbclient.NotebookClient(
    nb, timeout=300, kernel_name="python3", record_timing=False, resources={"metadata": {"path": "."}}
)
client.execute()
nbformat.write(nb, executed)
cells = sum(1 for c in nb.cells if c.cell_type == "code")
print(f"{source}: {cells} code cells executed without error")
