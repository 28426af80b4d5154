# The bundled example table, whose every p-value this case pins: both sides
# of the differential test share the engine and the sampler, so only a
# golden output catches a change in either. The expected output was made
# by the plain reference program (tests/plain_run.cpp).
cat ../../../../examples/trajectories.tsv
