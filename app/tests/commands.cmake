# Command errors, numeric arguments, the command table and its dispatcher.
