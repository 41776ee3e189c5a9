// A file whose name the folder beside this one uses too.
