#!/usr/bin/env bash
# A SLURM job's state as snakemake --cluster-status wants it: running,
# success or failed. JOBID is what sbatch --parsable printed.
# Usage: status.sh JOBID
id=${1%%;*}
state=$(sacct -j "$id" -X -n -P -o State 2> /dev/null | head -n 1)
if [ -z "$state" ]; then
  # sacct may not know a job yet, or keep no accounting at all.
  state=$(scontrol show job "$id" 2> /dev/null |
            sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
fi
case "$state" in
  COMPLETED) echo success ;;
  "" | PENDING | CONFIGURING | RUNNING | COMPLETING | REQUEUED | RESIZING | \
    SUSPENDED | STAGE_OUT | SIGNALING) echo running ;;
  *) echo failed ;;
esac
