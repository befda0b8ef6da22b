// Job and step identifiers as the commands take them: "host.job.step", "host.job" (every step of the
// job), "job.step" or "job" (the job manager of this host).
//
// The job number is the last number of the word, or the one before it when two numbers end the word (the
// second is then the step number). A word made of numbers only names this host unless it has more than two
// of them (an address: "10.0.0.1.5.0" is host 10.0.0.1, job 5, step 0). The host part may be empty only
// when the word has no host part at all. Job numbers are from 1; step numbers from 0.
#pragma once

// One identifier: the job's number (above 0; 0 ends an array of them), the step's number (-1: the whole
// job) and the host the job was submitted to (a heap text).
struct PROC_ID {
    int job_number;
    int step_number;
    char* host;
};

// A new record (malloc) for the word, its host a heap copy; null when the word is no identifier.
PROC_ID* ConvertToProcId(char* word);
