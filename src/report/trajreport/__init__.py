"""trajectory_report's modules; the program, trajectory_report, is their
command line.

text     bytes of the input as messages and labels, numbers as the table
         writes them
table    reading and checking an annotated table in one pass
qvalues  Benjamini-Hochberg and Storey q-values, what counts as a discovery
figures  pvalues.png, manhattan.png and top.png
output   the report's files, written aside and renamed into place together
vcf      the p-values and q-values put back into the VCF, bgzipped
floor    the simulation limit's floor, and refining the records it held
"""
