-- a comment; with a semicolon
/* block; */ CREATE TABLE a (x);
INSERT INTO a VALUES (1);INSERT INTO a VALUES ('x;y');
