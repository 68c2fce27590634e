// Counting checks for the end-to-end scripts: a failure is printed and counted, the script goes on.
export function checks(title) {
  let failures = 0;
  let passes = 0;
  return {
    check(what, ok, detail = '') {
      if (ok) passes++;
      else {
        failures++;
        console.error(`FAIL: ${what} ${detail}`);
      }
      return ok;
    },
    fail(error) {
      failures++;
      console.error(`FAIL: ${title}:`, error);
    },
    // Prints the tally and ends the process with its outcome.
    finish() {
      console.log(`${title}: ${passes} checks passed, ${failures} failed`);
      process.exit(failures === 0 ? 0 : 1);
    },
  };
}
