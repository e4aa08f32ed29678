SELECT t.name, u.v FROM t JOIN u ON t.id = u.k WHERE u.c < 5 ORDER BY t.name
SELECT * FROM t LEFT JOIN u ON u.k = t.id
EXPLAIN SELECT * FROM t WHERE id = 2