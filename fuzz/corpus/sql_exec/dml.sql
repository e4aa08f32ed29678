INSERT INTO t (id, name, price) VALUES (4, 'four', 4.75)
UPDATE t SET price = price + 1 WHERE id = 4
SELECT * FROM t WHERE name = 'four'
DELETE FROM t WHERE id >= 3
SELECT COUNT(*), SUM(price) FROM t